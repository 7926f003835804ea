// Every recorded reply of the end-to-end session matches the API document.
'use strict';
const {loadDocument, readExchanges, checkAll} = require('./replies');

const [docFile, recordFile] = process.argv.slice(2);
const exchanges = readExchanges(recordFile);
if (exchanges.length === 0) {
  console.error(`${recordFile}: no exchanges recorded`);
  process.exit(1);
}
const errors = checkAll(loadDocument(docFile), exchanges);
for (const e of errors) console.error(e);
const statuses = [...new Set(exchanges.map((x) => x.status))].sort().join(' ');
console.log(`${exchanges.length} replies checked (statuses ${statuses}), ${errors.length} failures`);
process.exit(errors.length === 0 ? 0 : 1);
