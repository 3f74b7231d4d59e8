import React from "react";

type Props = { title: string; items: string[] };

export function List({ title, items }: Props) {
  const rows = items.map((item, i) => <li key={i}>{item}</li>);
  return (
    <section className="list">
      <h2>{title}</h2>
      <ul>{rows}</ul>
    </section>
  );
}

export default class Panel extends React.Component<Props> {
  render() {
    return <List {...this.props} />;
  }
}
