// TSX sample 😀
import React from "react";
interface Props { label: string; }
export function Button(props: Props) { const text = props.label; return <button>{text}</button>; }
class Panel extends React.Component<Props> {
  state = { open: false };
  render() { return <div className="é😀">{this.props.label}</div>; }
}
const element = <Panel label="x" />;
