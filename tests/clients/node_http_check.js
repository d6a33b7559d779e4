// Talks to vorn through Node.js's own http module, as a program of its users would.
//
// Usage: node node_http_check.js SOCKET_PATH TRIES
//
// Runs each case up to TRIES times on fresh connections (a keep-alive agent of
// its own for each try) and checks every answer whole: status, reason, every
// header line in order and the exact body. A case stops at its first failure
// (a wrong answer, an error on the request or its socket such as a reset or a
// broken pipe, a time-out), which is printed with the try it came in; the exit
// status is then 1.
'use strict';

const http = require('http');

const [socketPath, tries] = [process.argv[2], Number(process.argv[3])];

const datePattern = new RegExp('^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d ' +
                               '(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT$');
const compact = '{"message":"Not Found"}\n';
const indented = '{\n  "message": "Not Found"\n}\n';

function notFound(body, close = false) {
  const headers = ['Content-Type', 'application/json', 'Date', '<date>', 'Content-Length', String(body.length)];
  return {status: 404, reason: 'Not Found', headers: close ? headers.concat('Connection', 'close') : headers, body};
}
const headAnswer = {status: 404, reason: 'Not Found', headers: ['Date', '<date>'], body: ''};
const optionsAnswer = {status: 200, reason: 'OK', headers: ['Content-Length', '0', 'Date', '<date>'], body: ''};
const missingHost = {
  status: 400,
  reason: 'Bad Request: missing required Host header',
  headers: ['Content-Type', 'text/plain; charset=utf-8', 'Connection', 'close'],
  body: '400 Bad Request: missing required Host header',
};

// Sends one request and checks its whole answer. Waits for the end of the
// answer and, when the answer closes the connection, for the socket's close
// too, so that an error after the answer (a write that fails) is seen.
function exchange(agent, {method, path, expected, body = '', headers = {}, setHost = true}) {
  return new Promise((resolve, reject) => {
    const allHeaders = body ? {...headers, 'Content-Length': Buffer.byteLength(body)} : headers;
    const request = http.request({socketPath, agent, method, path, setHost, headers: allHeaders, timeout: 5000});
    const fail = (error) => { request.destroy(); reject(error); };
    let socket;
    const finish = () => {
      socket.off('error', fail);  // a kept socket goes on to the next request
      resolve(request.reusedSocket);
    };
    request.on('error', fail);
    request.on('timeout', () => fail(new Error('no answer within 5 s')));
    request.on('socket', (given) => {
      socket = given;
      socket.on('error', fail);
    });
    request.on('response', (response) => {
      let received = '';
      response.setEncoding('latin1');
      response.on('data', (piece) => { received += piece; });
      response.on('error', fail);
      response.on('end', () => {
        const got = {
          status: response.statusCode,
          reason: response.statusMessage,
          headers: response.rawHeaders.map((value, i) =>
            i % 2 === 1 && response.rawHeaders[i - 1] === 'Date' && datePattern.test(value) ? '<date>' : value),
          body: received,
        };
        if (JSON.stringify(got) !== JSON.stringify(expected)) {
          fail(new Error(`${method} ${path}: got ${JSON.stringify(got)}, wanted ${JSON.stringify(expected)}`));
        } else if (response.headers.connection === 'close' && !socket.destroyed) {
          socket.on('close', finish);
        } else {
          finish();
        }
      });
    });
    request.end(body);
  });
}

// Sends each request in turn on one kept-alive connection. Node decides
// whether to keep a connection before it takes in that a HEAD answer has no
// body, and a HEAD answer without "Content-Length" looks to it like one that
// ends with the close: the request after a HEAD comes on a new connection.
async function onOneConnection(requests) {
  const agent = new http.Agent({keepAlive: true, maxSockets: 1});
  try {
    for (const [i, request] of requests.entries()) {
      const reused = await exchange(agent, request);
      if (i > 0 && requests[i - 1].method !== 'HEAD' && !reused) {
        throw new Error(`${request.method} ${request.path}: the connection was not kept`);
      }
    }
  } finally {
    agent.destroy();
  }
}

async function alone(request) {
  await onOneConnection([request]);
}

const get = (path, expected) => ({method: 'GET', path, expected});

const cases = {
  'keep-alive over five requests': () => onOneConnection(
      [0, 1, 2, 3, 4].map((i) => i % 2 ? get('/?pretty', notFound(indented)) : get('/', notFound(compact)))),
  'a HEAD between GETs': () => onOneConnection([
    get('/', notFound(compact)),
    {method: 'HEAD', path: '/', expected: headAnswer},
    get('/?pretty', notFound(indented)),
  ]),
  'a POST of 300,000 bytes': () =>
    alone({method: 'POST', path: '/', body: 'b'.repeat(300000), expected: notFound(compact, true)}),
  'a POST with Connection: close and 100 kB': () => alone({
    method: 'POST', path: '/', body: 'b'.repeat(100000), headers: {Connection: 'close'},
    expected: notFound(compact, true),
  }),
  'a refusal with a 100 kB body': () =>
    alone({method: 'POST', path: '/', body: 'b'.repeat(100000), setHost: false, expected: missingHost}),
  'OPTIONS *': () => alone({method: 'OPTIONS', path: '*', expected: optionsAnswer}),
};

async function main() {
  let failed = false;
  for (const [name, run] of Object.entries(cases)) {
    for (let attempt = 1; attempt <= tries; ++attempt) {
      try {
        await run();
      } catch (error) {
        console.log(`${name}: try ${attempt} of ${tries}: ${error.code || error.name}: ${error.message}`);
        failed = true;
        break;
      }
    }
  }
  process.exitCode = failed ? 1 : 0;
}

main();
