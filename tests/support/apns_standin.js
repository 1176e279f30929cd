// A stand-in for Apple's push service (and, with --relay, for the rendezvous service's push
// relay in front of it) for the tests: HTTP/2 over TLS on 127.0.0.1, built on Node's own http2
// and crypto, nothing of the host's code. It checks what a provider must send, verifies the
// provider token with the team's public key, answers from a plan file the test rewrites at will,
// and appends every request it got to a JSON-lines file.
//
//   node apns_standin.js --folder DIR --cert server.pem --key server.key --team-key team-pub.pem
//        --team TEAM --kid KEYID --bundle com.example.app [--relay relay-team-key.pem]
//
// DIR/port gets the port once listening; DIR/plan.json (optional) is a list of rules
// {"id", "match" (a path prefix), "status", "body", "headers", "times", "holdMs", "hold"} tried in
// order; a rule with "holdMs" keeps its answer back that long, or until the file DIR/release
// appears; one with "hold" (a file name) until DIR/<hold> exists, a stalled push service.
// DIR/requests.jsonl gets one object per request as it arrives, with the client's port.
'use strict';
const http2 = require('http2');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].slice(2)] = process.argv[i + 1];
const folder = args.folder;
const teamKey = crypto.createPublicKey(fs.readFileSync(args['team-key']));
const used = {};
let channelCount = 0;
const channels = new Set();
const seenNonces = new Set();

function b64urlDecode(text) {
  return Buffer.from(text.replace(/-/g, '+').replace(/_/g, '/'), 'base64');
}

function checkJWT(token, problems) {
  const parts = token.split('.');
  if (parts.length !== 3) return problems.push('token is not three parts');
  let header, claims;
  try {
    header = JSON.parse(b64urlDecode(parts[0]).toString());
    claims = JSON.parse(b64urlDecode(parts[1]).toString());
  } catch (e) { return problems.push('token parts are not JSON'); }
  if (header.alg !== 'ES256') problems.push('alg ' + header.alg);
  if (header.kid !== args.kid) problems.push('kid ' + header.kid);
  if (claims.iss !== args.team) problems.push('iss ' + claims.iss);
  if (!Number.isInteger(claims.iat) || Math.abs(claims.iat - Date.now() / 1000) > 3600) problems.push('iat ' + claims.iat);
  const signature = b64urlDecode(parts[2]);
  if (signature.length !== 64) problems.push('signature is ' + signature.length + ' bytes');
  const ok = crypto.verify('sha256', Buffer.from(parts[0] + '.' + parts[1]),
                           { key: teamKey, dsaEncoding: 'ieee-p1363' }, signature);
  if (!ok) problems.push('token signature does not verify');
}

// Checks one APNs request (its path, headers and body) and picks the answer.
function apns(pathName, headers, body, problems) {
  const get = (n) => headers[n];
  let kind;
  if (/^\/1\/apps\/[^/]+\/channels$/.test(pathName)) {
    kind = 'channel';
    if (pathName !== '/1/apps/' + args.bundle + '/channels') problems.push('channel path ' + pathName);
    if (get('apns-topic') !== undefined) problems.push('topic on channel creation');
    try {
      const o = JSON.parse(body);
      if (o['message-storage-policy'] !== 0 || o['push-type'] !== 'LiveActivity') problems.push('channel body ' + body);
    } catch (e) { problems.push('channel body is not JSON'); }
  } else if (pathName.startsWith('/3/device/')) {
    kind = 'device';
    if (!/^[0-9a-fA-F]+$/.test(pathName.slice(10))) problems.push('device token ' + pathName.slice(10));
    if (get('apns-topic') !== args.bundle + '.push-type.liveactivity') problems.push('topic ' + get('apns-topic'));
  } else if (pathName === '/4/broadcasts/apps/' + args.bundle) {
    kind = 'broadcast';
    if (get('apns-expiration') !== '0') problems.push('expiration ' + get('apns-expiration'));
    if (!channels.has(get('apns-channel-id'))) problems.push('unknown channel ' + get('apns-channel-id'));
    if (get('apns-topic') !== undefined) problems.push('topic on broadcast');
  } else {
    problems.push('unknown path ' + pathName);
  }
  if (kind === 'device' || kind === 'broadcast') {
    if (get('apns-push-type') !== 'liveactivity') problems.push('push type ' + get('apns-push-type'));
    if (get('apns-priority') !== '5' && get('apns-priority') !== '10') problems.push('priority ' + get('apns-priority'));
    try { JSON.parse(body).aps || problems.push('no aps'); } catch (e) { problems.push('payload is not JSON'); }
  }
  let plan = [];
  try { plan = JSON.parse(fs.readFileSync(path.join(folder, 'plan.json'))); } catch (e) { plan = []; }
  for (const rule of plan) {
    if (!pathName.startsWith(rule.match)) continue;
    const n = used[rule.id] || 0;
    if (rule.times !== undefined && n >= rule.times) continue;
    used[rule.id] = n + 1;
    return { status: rule.status, headers: rule.headers || {}, body: rule.body || '', relayStatus: rule.relayStatus,
             relayBody: rule.relayBody, holdMs: rule.holdMs, hold: rule.hold };
  }
  if (problems.length) return { status: 403, headers: {}, body: JSON.stringify({ reason: 'StandIn: ' + problems.join('; ') }) };
  if (kind === 'channel') {
    channelCount += 1;
    const id = Buffer.from('standin-channel-' + channelCount).toString('base64');
    channels.add(id);
    return { status: 201, headers: { 'apns-channel-id': id }, body: '' };
  }
  return { status: 200, headers: { 'apns-id': crypto.randomUUID() }, body: '' };
}

function record(entry) {
  entry.at = Date.now();
  fs.appendFileSync(path.join(folder, 'requests.jsonl'), JSON.stringify(entry) + '\n');
}

function hostIDOf(publicKey) {
  const digest = crypto.createHash('sha256').update(publicKey).digest().subarray(0, 16);
  const alphabet = 'abcdefghijklmnopqrstuvwxyz234567';
  let bits = 0, value = 0, out = '';
  for (const byte of digest) {
    value = (value << 8) | byte; bits += 8;
    while (bits >= 5) { out += alphabet[(value >>> (bits - 5)) & 31]; bits -= 5; }
  }
  if (bits > 0) out += alphabet[(value << (5 - bits)) & 31];
  return out;
}

// The relay: the envelope's signature and host ID are checked, then the enclosed request goes to
// the same APNs logic as if it had come with the relay's own token.
function relay(pathName, body, problems) {
  let envelope, request;
  try { envelope = JSON.parse(body); request = JSON.parse(envelope.request); } catch (e) {
    problems.push('envelope is not JSON'); return null;
  }
  const publicKey = Buffer.from(envelope.publicKey || '', 'base64');
  const hostID = hostIDOf(publicKey);
  if (!pathName.endsWith('/v1/apns/' + hostID)) problems.push('relay path ' + pathName + ' for host ' + hostID);
  if (seenNonces.has(envelope.nonce)) problems.push('nonce replayed');
  seenNonces.add(envelope.nonce);
  if (Math.abs(envelope.timestamp - Date.now() / 1000) > 300) problems.push('stale timestamp');
  const digest = crypto.createHash('sha256').update(envelope.request).digest('base64');
  const canonical = 'lumetra-apns-v1|' + hostID + '|' + envelope.timestamp + '|' + envelope.nonce + '|' + digest;
  const key = crypto.createPublicKey({ key: Buffer.concat([
    Buffer.from('3059301306072a8648ce3d020106082a8648ce3d030107034200', 'hex'), publicKey]), format: 'der', type: 'spki' });
  const ok = crypto.verify('sha256', Buffer.from(canonical), { key, dsaEncoding: 'ieee-p1363' },
                           Buffer.from(envelope.signature || '', 'base64'));
  if (!ok) problems.push('envelope signature does not verify');
  const keys = Object.keys(request).sort().join(',');
  if (keys !== 'body,headers,host,method,path') problems.push('request members ' + keys);
  if (request.headers && request.headers.authorization !== undefined) problems.push('authorization in relay request');
  return request;
}

// Runs `answer` after `ms`, or as soon as DIR/release exists.
function hold(ms, answer) {
  if (!ms) return answer();
  const until = Date.now() + ms;
  const timer = setInterval(() => {
    if (Date.now() < until && !fs.existsSync(path.join(folder, 'release'))) return;
    clearInterval(timer);
    answer();
  }, 20);
}

// The compatibility API serves HTTP/2 and, for the relay, HTTP/1.1 alike.
const server = http2.createSecureServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key),
                                          allowHTTP1: args.relay !== undefined });
server.on('request', (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString();
    const pathName = req.url;
    const problems = [];
    const plain = {};
    for (const [k, v] of Object.entries(req.headers)) if (!k.startsWith(':')) plain[k] = v;
    if (req.method !== 'POST') problems.push('method ' + req.method);
    if (args.relay !== undefined) {
      const inner = relay(pathName, body, problems);
      const innerProblems = [];
      const answer = inner ? apns(inner.path, inner.headers || {}, inner.body, innerProblems)
                           : { status: 400, headers: {}, body: '' };
      problems.push(...innerProblems);
      const reply = { status: answer.status, body: answer.body };
      if (answer.headers['apns-channel-id']) reply.channelID = answer.headers['apns-channel-id'];
      record({ relay: true, path: inner ? inner.path : pathName, host: inner && inner.host,
               headers: inner ? inner.headers : plain, body: inner ? inner.body : body, relayPath: pathName,
               contentType: plain['content-type'], httpVersion: req.httpVersion, problems, status: answer.status });
      hold(answer.holdMs, () => {
        res.writeHead(answer.relayStatus || 200, { 'content-type': answer.relayBody !== undefined ? 'text/html' : 'application/json' });
        res.end(answer.relayBody !== undefined ? answer.relayBody : JSON.stringify(reply));
      });
      return;
    }
    const auth = plain.authorization || '';
    if (!auth.startsWith('bearer ')) problems.push('authorization ' + (auth ? 'without bearer' : 'missing'));
    else checkJWT(auth.slice(7), problems);
    const answer = apns(pathName, plain, body, problems);
    record({ path: pathName, headers: plain, body, token: auth.slice(7), httpVersion: req.httpVersion, problems,
             status: answer.status, remotePort: req.socket.remotePort });
    const reply = () => {
      if (res.stream && (res.stream.destroyed || res.stream.closed)) return;
      res.writeHead(answer.status, answer.headers);
      res.end(answer.body);
    };
    if (!answer.hold) return hold(answer.holdMs, reply);
    const gate = path.join(folder, path.basename(answer.hold));
    const wait = setInterval(() => { if (fs.existsSync(gate)) { clearInterval(wait); reply(); } }, 50);
    res.on('close', () => clearInterval(wait));
  });
});
server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(path.join(folder, 'port.tmp'), String(server.address().port));
  fs.renameSync(path.join(folder, 'port.tmp'), path.join(folder, 'port'));
});
