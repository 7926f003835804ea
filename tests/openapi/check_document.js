// The API document is a valid OpenAPI 3.1 document (checked against the official schemas).
'use strict';
const {Validator} = require('@seriousme/openapi-schema-validator');
const {loadDocument} = require('./replies');

(async () => {
  const doc = loadDocument(process.argv[2]);
  if (!String(doc.openapi).startsWith('3.1.')) {
    console.error(`openapi is ${doc.openapi}, not 3.1.x`);
    process.exit(1);
  }
  const result = await new Validator().validate(doc);
  if (!result.valid) {
    console.error(JSON.stringify(result.errors, null, 2));
    process.exit(1);
  }
  console.log(`${process.argv[2]}: valid OpenAPI ${doc.openapi} (${Object.keys(doc.paths).length} paths)`);
})();
