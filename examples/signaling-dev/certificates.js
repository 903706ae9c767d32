// The service's certificate authority and server certificate, made with the
// openssl program in the state folder: the CA once, the server certificate
// again whenever the names it must carry change. Keys are written 0600.
'use strict';
const crypto = require('crypto');
const { execFileSync } = require('child_process');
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

// Makes what is missing in `folder`; answers the file paths.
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
  const previousMask = process.umask(0o077);
  try {
    if (!fs.existsSync(files.ca) || !fs.existsSync(files.caKey)) {
      run(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
        '-keyout', files.caKey, '-out', files.ca, '-days', '3650', '-sha256',
        '-subj', `/CN=ORV Stream development CA ${crypto.randomBytes(4).toString('hex')}`,
        '-addext', 'basicConstraints=critical,CA:TRUE,pathlen:0',
        '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
      fs.rmSync(files.serverCertificate, { force: true });
    }
    const wanted = alternativeNames(names).join(',');
    const current = fs.existsSync(files.names) ? fs.readFileSync(files.names, 'utf8') : '';
    if (current !== wanted || !fs.existsSync(files.serverCertificate) || !fs.existsSync(files.serverKey)) {
      const request = file('server.csr');
      const extensions = file('server.ext');
      run(['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
        '-keyout', files.serverKey, '-out', request, '-subj', '/CN=orv-signaling-dev']);
      fs.writeFileSync(extensions, `subjectAltName=${wanted}\nbasicConstraints=critical,CA:FALSE\n` +
        'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
      run(['x509', '-req', '-in', request, '-CA', files.ca, '-CAkey', files.caKey,
        '-set_serial', `0x${crypto.randomBytes(16).toString('hex')}`, '-days', '397', '-sha256',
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
