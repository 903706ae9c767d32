// The static web folder served at "/": GET and HEAD of regular files inside
// the folder only. A path that leaves the folder, by ".." or through a
// symbolic link, or that holds a NUL or a backslash, is refused; a dotfile
// (a name beginning with ".", as asked or as reached through a link) is not
// found.
'use strict';
const fs = require('fs');
const path = require('path');

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
  '.txt': 'text/plain; charset=utf-8',
  '.wasm': 'application/wasm',
};

function refuse(response, status) {
  response.writeHead(status, { 'content-type': 'text/plain; charset=utf-8' });
  response.end(status === 404 ? 'not found\n' : 'refused\n');
}

// Whether a name along `relative` (a path below the folder) begins with ".".
const dotted = (relative) => relative.split(/[/\\]/).some((name) => name.startsWith('.'));

// `pathname` is the URL's path, still percent-encoded.
function serveStatic(root, pathname, request, response) {
  let relative;
  try {
    relative = decodeURIComponent(pathname);
  } catch {
    return refuse(response, 400);
  }
  if (relative.includes('\0') || relative.includes('\\') || relative.split('/').includes('..')) {
    return refuse(response, 403);
  }
  let realRoot;
  let target;
  try {
    realRoot = fs.realpathSync(root);
    target = fs.realpathSync(path.join(realRoot, relative));
    if (fs.statSync(target).isDirectory()) target = fs.realpathSync(path.join(target, 'index.html'));
  } catch {
    return refuse(response, 404);
  }
  if (target !== realRoot && !target.startsWith(realRoot + path.sep)) return refuse(response, 403);
  if (dotted(relative) || dotted(path.relative(realRoot, target))) return refuse(response, 404);
  let stat;
  try {
    stat = fs.statSync(target);
  } catch {
    return refuse(response, 404);
  }
  if (!stat.isFile()) return refuse(response, 404);
  response.writeHead(200, {
    'content-type': types[path.extname(target).toLowerCase()] || 'application/octet-stream',
    'content-length': stat.size,
    'cache-control': 'no-cache',
    'x-content-type-options': 'nosniff',
  });
  if (request.method === 'HEAD') return response.end();
  fs.createReadStream(target).on('error', () => response.destroy()).pipe(response);
}

module.exports = { serveStatic };
