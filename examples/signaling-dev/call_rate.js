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
