// The reply check is known to bite: each deliberately wrong copy of the document must fail on
// the same recorded session that the real document passes.
'use strict';
const {loadDocument, readExchanges, checkAll} = require('./replies');

const [docFile, recordFile] = process.argv.slice(2);
const exchanges = readExchanges(recordFile);
const c = (doc) => doc.components;
const mutations = {
  'a changed error text': (d) => { c(d).responses.UserNotFound.content['text/plain; charset=utf-8'].schema.const = 'Not found\n'; },
  'the id typed as a string': (d) => { c(d).schemas.User.properties.id.type = 'string'; },
  'an empty list as an array': (d) => { c(d).schemas.UserList.oneOf.pop(); },
  'a status left out': (d) => { delete d.paths['/users'].post.responses['500']; },
  'a redirect left out': (d) => { delete d.paths['/users/{subpath}'].get.responses['301']; },
  'a changed status': (d) => {
    const r = d.paths['/users/'].delete.responses;
    r['204'] = r['200'];
    delete r['200'];
  },
  'another content type': (d) => {
    const content = c(d).responses.MethodNotAllowed.content;
    content['application/json'] = content['text/plain; charset=utf-8'];
    delete content['text/plain; charset=utf-8'];
  },
  'a body on HEAD': (d) => { c(d).responses.MethodNotAllowedHead.content['text/plain; charset=utf-8'].schema = {const: 'Method Not Allowed\n'}; },
  'a wrong header': (d) => { c(d).headers.NoSniff.schema.const = 'sniff'; },
  'an absolute Location': (d) => { c(d).headers.Location.schema.pattern = '^https?://'; },
};

let failed = 0;
const base = checkAll(loadDocument(docFile), exchanges);
if (base.length !== 0) {
  console.error(`the document itself fails ${base.length} checks, e.g. ${base[0]}`);
  failed++;
}
for (const [name, mutate] of Object.entries(mutations)) {
  const doc = loadDocument(docFile);
  mutate(doc);
  const errors = checkAll(doc, exchanges);
  if (errors.length === 0) {
    console.error(`NOT caught: ${name}`);
    failed++;
  } else {
    console.log(`caught: ${name} (${errors.length}): ${errors[0]}`);
  }
}
console.log(`${Object.keys(mutations).length - failed} of ${Object.keys(mutations).length} wrong copies caught`);
process.exit(failed === 0 ? 0 : 1);
