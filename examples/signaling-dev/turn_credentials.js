// Time-limited TURN credentials handed out with each grant, in the TURN REST
// scheme that coturn checks when run with use-auth-secret and
// static-auth-secret: the username is "EXPIRY:ID" (EXPIRY in whole seconds
// since the epoch, ID the grant's endpoint), the password
// base64(HMAC-SHA1(secret, username)). The secret is shared with the TURN
// server through a file only its owner may read; it is kept in a private field
// and written nowhere.
'use strict';
const crypto = require('crypto');
const fs = require('fs');

// What liborv-signaling takes: at most 32 URLs over all servers, each
// 5..2048 bytes, without a user part, fragment or line break.
const maxUrls = 32;
const maxSecretBytes = 4096;

function checkUrl(url) {
  if (!/^turns?:/.test(url)) throw new Error(`--turn-url needs a turn: or turns: URL, got ${JSON.stringify(url)}`);
  if (Buffer.byteLength(url) > 2048 || url.length <= 5 || /[@#\r\n]/.test(url)) {
    throw new Error(`--turn-url ${JSON.stringify(url)} must be 6..2048 bytes without "@", "#" or line breaks`);
  }
}

// The secret in `file`: refused when others than its owner may read or write
// the file, or when it is not 16..1024 visible ASCII characters (one line).
// Messages name the file, never its contents.
function readSecret(file) {
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
  } catch (error) {
    const why = error.code === 'ELOOP' ? 'is a symbolic link' : `cannot be read (${error.code || error.message})`;
    throw new Error(`--turn-secret-file ${file} ${why}`);
  }
  try {
    const stat = fs.fstatSync(fd);
    if (!stat.isFile()) throw new Error(`--turn-secret-file ${file} is not a file`);
    if ((stat.mode & 0o077) !== 0) {
      throw new Error(`--turn-secret-file ${file} may be read by others (mode ${(stat.mode & 0o777).toString(8)}): ` +
        'chmod 600 it');
    }
    if (stat.size > maxSecretBytes) throw new Error(`--turn-secret-file ${file} is larger than ${maxSecretBytes} bytes`);
    const secret = fs.readFileSync(fd, 'latin1').replace(/\r?\n$/, '');
    if (!/^[\x21-\x7e]{16,1024}$/.test(secret)) {
      throw new Error(`--turn-secret-file ${file} must hold one line of 16..1024 visible ASCII characters`);
    }
    return secret;
  } finally {
    fs.closeSync(fd);
  }
}

class TurnCredentials {
  #secret;

  // `urls`: the TURN servers' URLs; `secret`: the secret they share.
  constructor(urls, secret) {
    this.urls = [...urls];
    this.#secret = secret;
  }

  // The ICE members of a grant for endpoint `id` that expires at `expiresAtMs`
  // (ms since the epoch): the credentials expire with it, at its last whole
  // second, which is also their "iceExpiresAt".
  grantMembers(id, expiresAtMs) {
    const expiry = Math.floor(expiresAtMs / 1000);
    const username = `${expiry}:${id}`;
    const credential = crypto.createHmac('sha1', this.#secret).update(username).digest('base64');
    return {
      iceServers: [{ urls: [...this.urls], username, credential }],
      credentialType: 'ephemeral',
      iceExpiresAt: new Date(expiry * 1000).toISOString(),
    };
  }

  toJSON() { return { urls: this.urls }; }
}

// The ICE members of a grant without a TURN server.
const stunOnly = () => ({ iceServers: [], credentialType: 'stun_only', iceExpiresAt: null });

// The credentials for the options `urls` (--turn-url, any number) and
// `secretFile` (--turn-secret-file): null when neither is given; throws when
// only one is, or when either is refused.
function loadTurnCredentials(urls, secretFile) {
  if (urls.length === 0 && !secretFile) return null;
  if (urls.length === 0) throw new Error('--turn-secret-file needs at least one --turn-url');
  if (!secretFile) throw new Error('--turn-url needs --turn-secret-file');
  if (urls.length > maxUrls) throw new Error(`at most ${maxUrls} --turn-url`);
  urls.forEach(checkUrl);
  return new TurnCredentials(urls, readSecret(secretFile));
}

module.exports = { TurnCredentials, loadTurnCredentials, stunOnly };
