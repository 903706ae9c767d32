// The service's certificate authority and server certificate, made with the
// openssl program in the state folder, both together: again whenever the names
// they must carry change or either is within a day of its end. The CA signs for
// the service's own names and addresses only (critical name constraints) and
// lives 30 days. Keys are written 0600; a key others may read stops the start.
'use strict';
const crypto = require('crypto');
const { execFileSync, spawnSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const path = require('path');

const openssl = '/usr/bin/openssl';

function run(args) {
  execFileSync(openssl, args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

// The subjectAltName entries for `names`: each name as a DNS name (OpenSSL's
// host check compares DNS names, also for an address written in the URL),
// an address also as an IP address (what browsers check), and the loopback.
function alternativeNames(names) {
  const entries = new Set(['DNS:localhost', 'IP:127.0.0.1']);
  for (const name of names) {
    if (!name || name === '0.0.0.0' || name === '::') continue;
    entries.add(`DNS:${name}`);
    if (net.isIP(name)) entries.add(`IP:${name}`);
  }
  return [...entries].sort();
}

const lifeDays = 30;

// Whether the certificate in `file` ends within a day (or cannot be read).
function endingSoon(file) {
  return spawnSync(openssl, ['x509', '-in', file, '-noout', '-checkend', '86400'], { stdio: 'ignore' }).status !== 0;
}

// The CA's name constraints for the subjectAltName `entries`: exactly those
// names and addresses are permitted.
function nameConstraints(entries) {
  const hostMask = (address) => (net.isIPv6(address) ? 'ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff' : '255.255.255.255');
  const permitted = entries.map((entry) => (entry.startsWith('IP:')
    ? `permitted;${entry}/${hostMask(entry.slice(3))}` : `permitted;${entry}`));
  return `critical,${permitted.join(',')}`;
}

// Refuses a key in `files` that others than its owner may read or write.
function checkKeyModes(files) {
  for (const key of [files.caKey, files.serverKey]) {
    const stat = fs.statSync(key, { throwIfNoEntry: false });
    if (stat && (stat.mode & 0o077) !== 0) {
      throw new Error(`${key} may be read by others (mode ${(stat.mode & 0o777).toString(8)}): ` +
        `chmod 600 ${path.basename(key)}, or remove the state folder to make new keys`);
    }
  }
}

// Makes what is missing or stale in `folder`; answers the file paths. Throws
// when a key there is readable by others.
function makeCertificates(folder, names) {
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  const file = (name) => path.join(folder, name);
  const files = {
    ca: file('ca.pem'),
    caKey: file('ca.key'),
    serverCertificate: file('server.pem'),
    serverKey: file('server.key'),
    names: file('server.names'),
    spki: file('server.spki'),
  };
  checkKeyModes(files);
  const previousMask = process.umask(0o077);
  try {
    const entries = alternativeNames(names);
    const wanted = `${entries.join(',')}\n${lifeDays}`;
    const current = fs.existsSync(files.names) ? fs.readFileSync(files.names, 'utf8') : '';
    const missing = [files.ca, files.caKey, files.serverCertificate, files.serverKey].some((f) => !fs.existsSync(f));
    if (missing || current !== wanted || endingSoon(files.ca) || endingSoon(files.serverCertificate)) {
      run(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
        '-keyout', files.caKey, '-out', files.ca, '-days', String(lifeDays), '-sha256',
        '-subj', `/CN=ORV Stream development CA ${crypto.randomBytes(4).toString('hex')}`,
        '-addext', 'basicConstraints=critical,CA:TRUE,pathlen:0',
        '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
        '-addext', `nameConstraints=${nameConstraints(entries)}`]);
      const request = file('server.csr');
      const extensions = file('server.ext');
      run(['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
        '-keyout', files.serverKey, '-out', request, '-subj', '/CN=orv-signaling-dev']);
      fs.writeFileSync(extensions, `subjectAltName=${entries.join(',')}\nbasicConstraints=critical,CA:FALSE\n` +
        'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
      run(['x509', '-req', '-in', request, '-CA', files.ca, '-CAkey', files.caKey,
        '-set_serial', `0x${crypto.randomBytes(16).toString('hex')}`, '-days', String(lifeDays), '-sha256',
        '-extfile', extensions, '-out', files.serverCertificate]);
      fs.rmSync(request, { force: true });
      fs.rmSync(extensions, { force: true });
      fs.writeFileSync(files.names, wanted);
    }
    // Headless browsers can trust the server key by this value
    // (--ignore-certificate-errors-spki-list).
    const spki = crypto.createPublicKey(fs.readFileSync(files.serverKey))
      .export({ type: 'spki', format: 'der' });
    fs.writeFileSync(files.spki, crypto.createHash('sha256').update(spki).digest('base64') + '\n');
    for (const key of [files.caKey, files.serverKey]) fs.chmodSync(key, 0o600);
    for (const pub of [files.ca, files.serverCertificate, files.spki]) fs.chmodSync(pub, 0o644);
  } finally {
    process.umask(previousMask);
  }
  return files;
}

module.exports = { makeCertificates, alternativeNames };
