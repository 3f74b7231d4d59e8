'use strict';
// Plain JavaScript.
const path = require('path');

class Queue {
  #items = [];
  push(item) {
    this.#items.push(item);
    return this;
  }
  get size() { return this.#items.length; }
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main(args) {
  const q = new Queue();
  for (const a of args) {
    q.push(path.basename(a));
  }
  await delay(1);
  return `${q.size} items`;
}

module.exports = { Queue, main };
main(process.argv.slice(2)).then(console.log);
