// A local OAuth2 authorization server for the tests, built on oauth2-mock-server, made strict
// where the tests need it to be: access tokens live --ttl seconds, only refresh tokens it
// issued are taken, and a revoked refresh token is refused with invalid_grant.
//
//   node oauth2_server.js [--port P] [--ttl SECONDS] [--pem FILE]
//
// Prints "ready <port>" once it listens; --pem writes the issuer's public key (for servers
// that validate the tokens themselves). Ends on SIGTERM.
'use strict';
const path = require('path');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const { OAuth2Server } = require(path.join(__dirname, 'node_modules', 'oauth2-mock-server'));

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const port = Number(option('--port', '0'));
const ttl = Number(option('--ttl', '3600'));
const pem = option('--pem', '');

const issued = new Set();
const revoked = new Set();

async function main() {
  const server = new OAuth2Server();
  await server.issuer.keys.generate('RS256');
  server.service.on('beforeTokenSigning', (token) => {
    token.payload.exp = token.payload.iat + ttl;
    // Two tokens made in the same second must still differ, as a real provider's do.
    token.payload.jti = crypto.randomUUID();
  });
  server.service.on('beforeResponse', (response, req) => {
    const body = req.body || {};
    if (body.grant_type === 'refresh_token' &&
        (!issued.has(body.refresh_token) || revoked.has(body.refresh_token))) {
      response.statusCode = 400;
      response.body = { error: 'invalid_grant', error_description: 'refresh token not valid' };
      return;
    }
    if (response.statusCode === 200 && response.body) {
      response.body.expires_in = ttl;
      if (response.body.refresh_token) issued.add(response.body.refresh_token);
    }
  });
  // The mock's own /revoke never reads its form, so revocation is answered here; every
  // other request goes to the mock.
  const app = server.service.requestHandler;
  const front = http.createServer((req, res) => {
    if (req.method !== 'POST' || !req.url.startsWith('/revoke')) return app(req, res);
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      const token = new URLSearchParams(body).get('token');
      if (token) revoked.add(token);
      res.writeHead(200);
      res.end();
    });
  });
  await new Promise((resolve) => front.listen(port, '127.0.0.1', resolve));
  const actual = front.address().port;
  server.issuer.url = 'http://localhost:' + actual;
  if (pem) {
    const jwk = server.issuer.keys.toJSON()[0];
    const key = crypto.createPublicKey({ key: jwk, format: 'jwk' });
    fs.writeFileSync(pem, key.export({ type: 'spki', format: 'pem' }));
    fs.writeFileSync(pem + '.kid', jwk.kid);
  }
  process.stdout.write('ready ' + actual + '\n');
  process.on('SIGTERM', () => process.exit(0));
}

main().catch((e) => {
  process.stderr.write(String(e) + '\n');
  process.exit(1);
});
