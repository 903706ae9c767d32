// How many calls one connection may make: a bucket of `burst` calls that
// refills at `perSecond`. Calls beyond it are answered with a refusal instead
// of being handled. Runs on Node's one thread.
'use strict';

class CallRate {
  constructor(burst, perSecond, now = Date.now) {
    this.burst = burst;
    this.perSecond = perSecond;
    this.now = now;
    this.tokens = burst;
    this.last = now();
  }

  get refusal() { return `too many calls: at most ${this.burst} at once, then ${this.perSecond} a second`; }

  // The bucket as text, for the side's next connection (on any node).
  save() { return `${this.tokens} ${this.last}`; }

  // Takes over a bucket saved by `save` (nothing when `text` is not one).
  restore(text) {
    const [tokens, last] = String(text).split(' ').map(Number);
    if (!Number.isFinite(tokens) || !Number.isFinite(last)) return;
    this.tokens = Math.min(this.burst, Math.max(0, tokens));
    this.last = Math.min(last, this.now());
  }

  // Whether one more call may be handled now (it is counted if so).
  take() {
    const now = this.now();
    this.tokens = Math.min(this.burst, this.tokens + ((now - this.last) / 1000) * this.perSecond);
    this.last = now;
    if (this.tokens < 1) return false;
    this.tokens -= 1;
    return true;
  }
}

module.exports = { CallRate };
