// Checks recorded exchanges against the API document. The lookups (path, operation, status,
// media type) are done here; every schema check is Ajv's (JSON Schema 2020-12, the dialect of
// OpenAPI 3.1).
'use strict';
const fs = require('fs');
const YAML = require('yaml');
const Ajv2020 = require('ajv/dist/2020').default;
const addFormats = require('ajv-formats').default;

const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

function loadDocument(file) {
  return YAML.parse(fs.readFileSync(file, 'utf8'));
}

function readExchanges(file) {
  return fs.readFileSync(file, 'utf8').split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));
}

const escapePointer = (s) => s.replace(/~/g, '~0').replace(/\//g, '~1');

function at(doc, pointer) {
  return pointer.split('/').slice(1)
    .map((p) => p.replace(/~1/g, '/').replace(/~0/g, '~'))
    .reduce((o, k) => (o === undefined ? undefined : o[k]), doc);
}

// Follows Reference Objects; returns the object and its JSON pointer in the document.
function deref(doc, obj, pointer) {
  while (obj && typeof obj.$ref === 'string' && obj.$ref.startsWith('#/')) {
    pointer = obj.$ref.slice(1);
    obj = at(doc, pointer);
  }
  return {obj, pointer};
}

// Concrete paths first; a template variable stands for the rest of the path, slashes included,
// since the document's templated paths are subtrees.
function findPath(doc, path) {
  const keys = Object.keys(doc.paths || {});
  if (keys.includes(path)) return path;
  const templated = keys.filter((k) => k.includes('{'))
    .map((k) => ({k, literal: k.replace(/\{[^}]*\}/g, '').length,
      re: new RegExp('^' + k.split(/\{[^}]*\}/).map((s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('.*') + '$')}))
    .sort((a, b) => b.literal - a.literal);
  const hit = templated.find((t) => t.re.test(path));
  return hit ? hit.k : undefined;
}

function mediaTypeMatches(key, contentType) {
  const norm = (s) => s.toLowerCase().replace(/\s*;\s*/g, '; ').trim();
  const k = norm(key), c = norm(contentType);
  if (k === c || k === '*/*') return true;
  if (k.endsWith('/*')) return c.startsWith(k.slice(0, -1));
  return !k.includes(';') && c.split(';')[0] === k;
}

function makeChecker(doc) {
  const ajv = new Ajv2020({strict: false, allErrors: true});
  addFormats(ajv);
  ajv.addSchema(doc, 'api');
  const compiled = new Map();
  const schemaAt = (pointer) => {
    if (!compiled.has(pointer)) compiled.set(pointer, ajv.compile({$ref: 'api#' + pointer}));
    return compiled.get(pointer);
  };
  const failures = (validate) => ajv.errorsText(validate.errors);

  return function check(x) {
    const errors = [];
    const where = `${x.method} ${x.target} -> ${x.status}`;
    if (!x.complete) return [`${where}: the reply was not read completely`];
    const path = x.target.split('?')[0];
    const pathKey = findPath(doc, path);
    if (pathKey === undefined) return [`${where}: no path of the document matches ${path}`];
    const itemPointer = '/paths/' + escapePointer(pathKey);
    const item = deref(doc, doc.paths[pathKey], itemPointer);
    const method = x.method.toLowerCase();
    if (!METHODS.includes(method) || x.method !== x.method.toUpperCase() || !item.obj[method])
      return [`${where}: the document has no ${x.method} on ${pathKey}`];
    const responses = item.obj[method].responses || {};
    const code = String(x.status);
    const key = [code, code[0] + 'XX', 'default'].find((k) => responses[k] !== undefined);
    if (key === undefined) return [`${where}: status ${code} is not documented for ${x.method} ${pathKey}`];
    const response = deref(doc, responses[key], `${item.pointer}/${method}/responses/${escapePointer(key)}`);

    const header = (name) => {
      const h = x.headers.find(([k]) => k.toLowerCase() === name.toLowerCase());
      return h ? h[1] : undefined;
    };
    for (const [name, ref] of Object.entries(response.obj.headers || {})) {
      if (name.toLowerCase() === 'content-type') continue;
      const h = deref(doc, ref, `${response.pointer}/headers/${escapePointer(name)}`);
      const value = header(name);
      if (value === undefined) {
        if (h.obj.required) errors.push(`${where}: required header ${name} is missing`);
        continue;
      }
      if (h.obj.schema) {
        const v = schemaAt(`${h.pointer}/schema`);
        if (!v(value)) errors.push(`${where}: header ${name}: ${value}: ${failures(v)}`);
      }
    }

    const contentType = header('Content-Type');
    const content = response.obj.content;
    if (!content) {
      if (x.body !== '') errors.push(`${where}: a body where the document has no content`);
      if (contentType !== undefined) errors.push(`${where}: Content-Type ${contentType} where the document has no content`);
      return errors;
    }
    if (contentType === undefined) return errors.concat(`${where}: no Content-Type`);
    const mediaKey = Object.keys(content).find((k) => mediaTypeMatches(k, contentType));
    if (mediaKey === undefined) return errors.concat(`${where}: Content-Type ${contentType} is not documented`);
    if (!content[mediaKey].schema) return errors;
    let value = x.body;
    const json = /^application\/([a-z.+-]*\+)?json$/.test(mediaKey.split(';')[0].trim());
    if (json) {
      try {
        value = JSON.parse(x.body);
      } catch (e) {
        return errors.concat(`${where}: the body is not JSON: ${e.message}`);
      }
    }
    const v = schemaAt(`${response.pointer}/content/${escapePointer(mediaKey)}/schema`);
    if (!v(value)) errors.push(`${where}: body ${JSON.stringify(x.body)}: ${failures(v)}`);
    return errors;
  };
}

function checkAll(doc, exchanges) {
  const check = makeChecker(doc);
  return exchanges.flatMap((x) => check(x));
}

module.exports = {loadDocument, readExchanges, checkAll};
