// Eight clients pushing as a web or desktop client does (see bench/node_push.sh): each process
// registers an account of its own, makes a project and pushes small ops one after another over one
// keep-alive connection, each push sent once the answer to the one before is in. The parent forks
// the clients, starts them together once all are signed in and prints the pushes per second over
// all of them, with each push's p50 / p99 / max.
//
//   node bench/node_push.js HOST:PORT [CLIENTS] [PUSHES]
'use strict';
const http = require('http');
const { fork } = require('child_process');

// A client is forked with `--client INDEX` before the parent's own arguments.
const isClient = process.argv[2] === '--client';
const args = process.argv.slice(isClient ? 4 : 2);
const [host, port] = (args[0] || '').split(':');
const clients = Number(args[1] || 8);
const pushes = Number(args[2] || 2000);

function call(agent, method, path, token, body) {
    return new Promise((resolve, reject) => {
        const data = body === undefined ? undefined : JSON.stringify(body);
        const headers = {};
        if (token) headers.authorization = 'Bearer ' + token;
        if (data !== undefined) {
            headers['content-type'] = 'application/json';
            headers['content-length'] = Buffer.byteLength(data);
        }
        const req = http.request({ host, port: Number(port), method, path, headers, agent }, (res) => {
            const parts = [];
            res.on('data', (c) => parts.push(c));
            res.on('end', () => {
                const text = Buffer.concat(parts).toString();
                resolve({ status: res.statusCode, body: text ? JSON.parse(text) : null });
            });
        });
        req.on('error', reject);
        if (data !== undefined) req.write(data);
        req.end();
    });
}

function expect(answer, status, what) {
    if (answer.status !== status) throw new Error(`${what}: ${answer.status} ${JSON.stringify(answer.body)}`);
    return answer.body;
}

async function client(index) {
    // One socket, kept alive, as a browser's or a desktop client's fetch would use.
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const name = `node${index}x${process.pid}`;
    const reg = expect(await call(agent, 'POST', '/api/auth/register', null,
        { username: name, password: 'correct horse battery staple 42' }), 201, 'register');
    const token = reg.access_token;
    const teams = expect(await call(agent, 'GET', '/api/teams', token), 200, 'teams');
    const project = expect(await call(agent, 'POST', `/api/teams/${teams[0].id}/projects`, token,
        { name: 'p' + index, snapshot: { name: 'p' + index } }), 201, 'create');
    process.send({ ready: true });
    await new Promise((resolve) => process.once('message', resolve));
    const times = new Float64Array(pushes);
    const start = process.hrtime.bigint();
    for (let i = 1; i <= pushes; ++i) {
        const t = process.hrtime.bigint();
        expect(await call(agent, 'POST', `/api/projects/${project.id}/ops`, token,
            { client_id: name, base_rev: i - 1, ops: [{ op: 'set', path: ['counter'], value: i }] }), 200, 'push');
        times[i - 1] = Number(process.hrtime.bigint() - t) / 1000;
    }
    const end = process.hrtime.bigint();
    process.send({ start: start.toString(), end: end.toString(), times: Array.from(times) });
    agent.destroy();
}

async function parent() {
    if (!host || !port) {
        console.error('usage: node bench/node_push.js HOST:PORT [CLIENTS] [PUSHES]');
        process.exit(2);
    }
    const children = [];
    for (let k = 0; k < clients; ++k) children.push(fork(__filename, ['--client', String(k), ...args]));
    const ready = children.map((c) => new Promise((resolve, reject) => {
        c.once('message', resolve);
        c.once('exit', (code) => code && reject(new Error('client exited ' + code)));
    }));
    await Promise.all(ready);
    const results = children.map((c) => new Promise((resolve, reject) => {
        c.once('message', resolve);
        c.once('exit', (code) => code && reject(new Error('client exited ' + code)));
    }));
    children.forEach((c) => c.send({ go: true }));
    const got = await Promise.all(results);
    // Process clocks are one monotonic clock on Linux: the span runs from the first start to the
    // last end.
    const first = got.map((r) => BigInt(r.start)).reduce((a, b) => (a < b ? a : b));
    const last = got.map((r) => BigInt(r.end)).reduce((a, b) => (a > b ? a : b));
    const secs = Number(last - first) / 1e9;
    const all = got.flatMap((r) => r.times).sort((a, b) => a - b);
    const at = (q) => all[Math.min(all.length - 1, Math.floor(q * (all.length - 1)))];
    console.log(`${clients} node clients x ${pushes} pushes: ${(clients * pushes / secs).toFixed(0)} push/s in all; ` +
        `each push p50 ${at(0.5).toFixed(0)} us, p99 ${at(0.99).toFixed(0)} us, max ${all[all.length - 1].toFixed(0)} us`);
}

if (isClient) {
    const index = Number(process.argv[3]);
    client(index).catch((e) => {
        console.error(`client ${index}: ${e.message}`);
        process.exit(1);
    });
} else {
    parent().catch((e) => {
        console.error(e.message);
        process.exit(1);
    });
}
