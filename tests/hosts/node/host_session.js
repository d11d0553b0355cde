// A Node.js host of libzembricasql.so: one whole session through the jsgo functions (bound
// with koffi) against the gateway program's scenario. Every text and buffer handed out is read
// and then released with jsgoFreePointer.
//
//   node host_session.js LIBRARY PORT [LOG]     exit status 0 when every check passed
'use strict';
const koffi = require('koffi');

const [libraryPath, port, logArg] = process.argv.slice(2);
const lib = koffi.load(libraryPath);

const jsgoParseParams = lib.func('void jsgoParseParams(const char *p, _Out_ void **e, _Out_ uint64_t *log)');
const jsgoCreateConnection = lib.func(
  'void jsgoCreateConnection(uint64_t log, const char *v, const char *p, _Out_ void **e, _Out_ uint64_t *h)');
const jsgoCloseConnection = lib.func('void jsgoCloseConnection(uint64_t log, uint64_t h, _Out_ void **e)');
const jsgoPingConnection = lib.func('void jsgoPingConnection(uint64_t log, uint64_t h, _Out_ int32_t *s)');
const jsgoCreateRows = lib.func(
  'void jsgoCreateRows(uint64_t log, uint64_t h, const char *t, uint64_t n, const uint8_t *b, _Out_ void **e, _Out_ uint64_t *r)');
const jsgoResultMetaData = lib.func(
  'void jsgoResultMetaData(uint64_t log, uint64_t r, _Out_ void **e, _Out_ uint64_t *a, _Out_ int32_t *n, _Out_ void **m)');
const jsgoFetchRow = lib.func(
  'void jsgoFetchRow(uint64_t log, uint64_t r, _Out_ void **e, _Out_ int32_t *n, _Out_ void **v)');
const jsgoNextResult = lib.func('void jsgoNextResult(uint64_t log, uint64_t r, _Out_ void **e, _Out_ uint8_t *c)');
const jsgoCloseRows = lib.func('void jsgoCloseRows(uint64_t log, uint64_t r, _Out_ void **e)');
const jsgoFreePointer = lib.func('void jsgoFreePointer(uint64_t log, void *p)');

let failures = 0;
function check(ok, what) {
  if (!ok) {
    failures++;
    console.error(`host_session.js: ${what}`);
  }
}

let log = 0;

// The text of a handed-out error (null for none), released at once.
function takeError(pointer) {
  if (pointer === null) return null;
  const text = koffi.decode(pointer, 'char', -1);
  jsgoFreePointer(log, pointer);
  return text;
}

function takeBytes(pointer, count) {
  const bytes = Buffer.from(koffi.decode(pointer, koffi.array('uint8_t', count, 'Typed')));
  jsgoFreePointer(log, pointer);
  return bytes;
}

// The tagged values of a jsgo buffer: L travels as decimal text.
function readTagged(buffer) {
  const values = [];
  let at = 0;
  while (at < buffer.length && buffer[at] !== 0x5a) {
    const tag = String.fromCharCode(buffer[at++]);
    let length = 0;
    if ('BSMUVWXYL'.includes(tag)) {
      length = Number(buffer.readBigUInt64BE(at));
      at += 8;
    } else if (tag === 'I') {
      length = 4;
    } else if (tag === 'D') {
      length = 8;
    } else if (!'NTF'.includes(tag)) {
      throw new Error(`unknown tag ${tag} at ${at - 1}`);
    }
    const payload = buffer.subarray(at, at + length);
    at += length;
    let value = null;
    if (tag === 'I') value = payload.readInt32BE(0);
    else if (tag === 'D') value = payload.readDoubleBE(0);
    else if (tag === 'B') value = Buffer.from(payload);
    else if (tag !== 'N') value = payload.toString('utf8');
    values.push({ tag, value });
  }
  if (buffer[at] !== 0x5a || at !== buffer.length - 1) throw new Error('buffer does not end with its Z');
  return values;
}

function createRows(con, text, bind) {
  const error = [null];
  const rows = [0];
  jsgoCreateRows(log, con, text, bind.length, bind, error, rows);
  return { error: takeError(error[0]), rows: rows[0] };
}

function fetchAll(rows) {
  const out = [];
  for (;;) {
    const error = [null];
    const count = [0];
    const values = [null];
    jsgoFetchRow(log, rows, error, count, values);
    const e = takeError(error[0]);
    check(e === null, `FetchRow: ${e}`);
    if (values[0] === null) return out;
    out.push(readTagged(takeBytes(values[0], count[0])));
  }
}

function nextResult(rows) {
  const error = [null];
  const avail = [0];
  jsgoNextResult(log, rows, error, avail);
  const e = takeError(error[0]);
  check(e === null, `NextResult: ${e}`);
  return String.fromCharCode(avail[0]);
}

function closeRows(rows) {
  const error = [null];
  jsgoCloseRows(log, rows, error);
  return takeError(error[0]);
}

const params = JSON.stringify({
  host: '127.0.0.1', dbs_port: port, sslmode: 'DISABLE', logmech: 'ZB2', user: 'alice',
  password: 'correct horse', cop: 'false', log: logArg || '0',
});
{
  const error = [null];
  const mask = [0];
  jsgoParseParams(params, error, mask);
  check(takeError(error[0]) === null, 'ParseParams');
  log = mask[0];
}

const connError = [null];
const connHandle = [0];
jsgoCreateConnection(log, '20.00.01', params, connError, connHandle);
const connFailure = takeError(connError[0]);
if (connFailure !== null) {
  console.error(`CreateConnection: ${connFailure}`);
  process.exit(1);
}
const con = connHandle[0];
const status = [0];
jsgoPingConnection(log, con, status);
check(status[0] === 1, `Ping status ${status[0]}`);

// Two result sets covering every tag.
{
  const { error, rows } = createRows(con, 'select every type', Buffer.from('Z'));
  check(error === null, `CreateRows: ${error}`);
  const metaError = [null];
  const activity = [0];
  const count = [0];
  const meta = [null];
  jsgoResultMetaData(log, rows, metaError, activity, count, meta);
  check(takeError(metaError[0]) === null, 'ResultMetaData');
  check(Number(activity[0]) === 2, `activity count ${activity[0]}`);
  const fields = readTagged(takeBytes(meta[0], count[0]));
  check(fields.length === 13 * 7, `metadata holds ${fields.length} fields`);
  const letters = 'liiidmuvwxysb';
  for (let c = 0; c < 13; c++) check(fields[c * 7 + 2].value === letters[c], `type letter of column ${c + 1}`);
  check(fields[3].tag === 'L' && fields[3].value === '8', 'length of BIGINT as decimal text');

  const set1 = fetchAll(rows);
  check(set1.length === 2, `first result set holds ${set1.length} rows`);
  const r = set1[0] || [];
  const expected = [
    ['L', '1234567890123'], ['I', -5], ['I', 300], ['I', -7], ['D', 1.5], ['M', '123.45'], ['U', '2026-12-13'],
    ['V', '12:34:56'], ['W', '12:34:56+01:00'], ['X', '2026-12-13 23:05:01.123456'],
    ['Y', '2026-12-13 23:05:01+01:00'], ['S', 'h\u00e9llo'],
  ];
  expected.forEach(([tag, value], i) => {
    check(r[i] && r[i].tag === tag && r[i].value === value, `column ${i + 1}: ${JSON.stringify(r[i])}`);
  });
  check(r[12] && r[12].tag === 'B' && r[12].value.equals(Buffer.from([1, 2, 3])), 'VARBYTE');
  check((set1[1] || []).every((v) => v.tag === 'N'), 'second row all NULL');
  check(nextResult(rows) === 'Y', 'second result set');
  const set2 = fetchAll(rows);
  check(JSON.stringify(set2.map((row) => row[0].value)) === '[7,8]', 'second result set values');
  check(nextResult(rows) === 'N', 'no third result set');
  check(closeRows(rows) === null, 'CloseRows');
}

// Bound values of one row come back as the row; 64-bit integers as decimal text.
{
  const bind = Buffer.concat([
    Buffer.from([0x49, 0, 0, 0, 42]),
    Buffer.from([0x53, 0, 0, 0, 0, 0, 0, 0, 3]), Buffer.from('abc'),
    Buffer.from([0x4c]), (() => { const b = Buffer.alloc(8); b.writeBigInt64BE(-9000000000n); return b; })(),
    Buffer.from([0x44]), (() => { const b = Buffer.alloc(8); b.writeDoubleBE(2.5); return b; })(),
    Buffer.from([0x4e]),
    Buffer.from([0x42, 0, 0, 0, 0, 0, 0, 0, 2, 0xde, 0xad]),
    Buffer.from('ZZ'),
  ]);
  const { error, rows } = createRows(con, 'select bound values', bind);
  check(error === null, `CreateRows with bound values: ${error}`);
  const echoed = fetchAll(rows);
  check(echoed.length === 1, `echoed ${echoed.length} rows`);
  const e = echoed[0] || [];
  check(e[0] && e[0].value === 42, 'echoed INTEGER');
  check(e[1] && e[1].value === 'abc', 'echoed VARCHAR');
  check(e[2] && e[2].tag === 'L' && e[2].value === '-9000000000', 'echoed BIGINT');
  check(e[3] && e[3].value === 2.5, 'echoed FLOAT');
  check(e[4] && e[4].tag === 'N', 'echoed NULL');
  check(e[5] && e[5].tag === 'B' && e[5].value.equals(Buffer.from([0xde, 0xad])), 'echoed VARBYTE');
  check(closeRows(rows) === null, 'CloseRows');
}

// A batch of three parameter sets comes back as three rows, read by the gateway field by field.
// The NULL in the first row's first column is typed only by the rows after it.
{
  const tagged = (tag, payload) => Buffer.concat([Buffer.from(tag), payload]);
  const int = (v) => { const b = Buffer.alloc(4); b.writeInt32BE(v); return tagged('I', b); };
  const long = (v) => { const b = Buffer.alloc(8); b.writeBigInt64BE(v); return tagged('L', b); };
  const dbl = (v) => { const b = Buffer.alloc(8); b.writeDoubleBE(v); return tagged('D', b); };
  const counted = (tag, bytes) => {
    const n = Buffer.alloc(8);
    n.writeBigUInt64BE(BigInt(bytes.length));
    return tagged(tag, Buffer.concat([n, bytes]));
  };
  const text = (v) => counted('S', Buffer.from(v, 'utf8'));
  const bytes = (v) => counted('B', Buffer.from(v));
  const N = Buffer.from('N');
  const Z = Buffer.from('Z');
  const bind = Buffer.concat([
    N, text('one'), long(9000000001n), dbl(0.5), bytes([0xbe, 0xef]), Z,
    int(-2), N, long(-9000000002n), N, bytes([]), Z,
    int(3), text('thr\u00e9e'), N, dbl(-1.25), N, Z,
    Z,
  ]);
  const { error, rows } = createRows(con, 'select bound values', bind);
  check(error === null, `CreateRows with a batch: ${error}`);
  const echoed = fetchAll(rows).map((row) => row.map((v) => (v.tag === 'B' ? [v.tag, [...v.value]] : [v.tag, v.value])));
  const expected = [
    [['N', null], ['S', 'one'], ['L', '9000000001'], ['D', 0.5], ['B', [0xbe, 0xef]]],
    [['I', -2], ['N', null], ['L', '-9000000002'], ['N', null], ['B', []]],
    [['I', 3], ['S', 'thr\u00e9e'], ['N', null], ['D', -1.25], ['N', null]],
  ];
  check(JSON.stringify(echoed) === JSON.stringify(expected), `echoed batch ${JSON.stringify(echoed)}`);
  check(closeRows(rows) === null, 'CloseRows');
}

// A failing request.
{
  const { error, rows } = createRows(con, 'select from missing', Buffer.from('Z'));
  check(error !== null && error.includes("Object 'missing' does not exist."), `failure text ${error}`);
  const again = closeRows(rows);
  check(again !== null && again.includes('is not a valid rows handle'), 'rows handle of a failed request');
}

const closeError = [null];
jsgoCloseConnection(log, con, closeError);
check(takeError(closeError[0]) === null, 'CloseConnection');

if (failures === 0) console.log('host_session.js: all checks passed');
process.exit(failures === 0 ? 0 : 1);
