use std::collections::HashMap;

/// A counter of words.
#[derive(Debug, Default)]
pub struct Counter {
    counts: HashMap<String, usize>,
}

impl Counter {
    pub fn add(&mut self, word: &str) -> usize {
        let entry = self.counts.entry(word.to_owned()).or_insert(0);
        *entry += 1;
        *entry
    }
}

pub trait Named {
    fn name(&self) -> &'static str;
}

fn main() {
    let mut c = Counter::default();
    for w in "a b a".split(' ') {
        c.add(w);
    }
    match c.counts.get("a") {
        Some(n) if *n > 1 => println!("{n}"),
        _ => {}
    }
}
