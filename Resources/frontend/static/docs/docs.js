// Shows the gateway's OpenAPI document (/docs/openapi.json, served beside this page) as a
// readable reference: one section per tag, one entry per operation, then the data types. Nothing
// is fetched but that document.

const METHODS = ['get', 'put', 'post', 'delete', 'patch', 'options', 'head', 'trace'];

function h(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === null) continue;
    if (name === 'html') node.innerHTML = value;
    else if (name.startsWith('data-') || name === 'id' || name === 'href') node.setAttribute(name, value);
    else node[name] = value;
  }
  node.append(...[children].flat().filter((child) => child !== null && child !== undefined && child !== false));
  return node;
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

function inline(text) {
  return escapeHtml(text)
    .replace(/`([^`]+)`/g, '<code>$1</code>')
    .replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>');
}

// The small part of Markdown the document uses: paragraphs, "- " lists, `code` and **bold**.
function markdown(text) {
  if (!text) return null;
  const blocks = String(text).split(/\n\s*\n/).map((block) => {
    const lines = block.split('\n');
    if (lines.every((line) => line.startsWith('- '))) {
      return `<ul>${lines.map((line) => `<li>${inline(line.slice(2))}</li>`).join('')}</ul>`;
    }
    return `<p>${inline(block)}</p>`;
  });
  return h('div', { className: 'desc', html: blocks.join('') });
}

const anchorOf = (method, path) => `op-${method}-${path.replace(/[^A-Za-z0-9]+/g, '-').replace(/^-|-$/g, '') || 'root'}`;
const refName = (ref) => ref.split('/').at(-1);

// A short description of a schema's type, with links to the named data types.
function typeNode(schema) {
  if (!schema || Object.keys(schema).length === 0) return h('span', { className: 'type', textContent: 'any' });
  if (schema.$ref) {
    const name = refName(schema.$ref);
    return h('a', { className: 'type', href: `#schema-${name}`, textContent: name });
  }
  const parts = [];
  const alternatives = schema.oneOf ?? schema.anyOf;
  if (alternatives) {
    parts.push('one of ');
    alternatives.forEach((alternative, i) => {
      if (i > 0) parts.push(' | ');
      parts.push(typeNode(alternative));
    });
    return h('span', {}, parts);
  }
  if ('const' in schema) return h('span', { className: 'type', textContent: JSON.stringify(schema.const) });
  const types = [schema.type ?? 'any'].flat();
  types.forEach((type, i) => {
    if (i > 0) parts.push(' | ');
    if (type === 'array') parts.push(h('span', { className: 'type', textContent: 'array of ' }), typeNode(schema.items));
    else parts.push(h('span', { className: 'type', textContent: type }));
  });
  if (schema.contentSchema) parts.push(' holding JSON: ', typeNode(schema.contentSchema));
  if (schema.minimum !== undefined && schema.maximum !== undefined) {
    parts.push(h('span', { className: 'muted', textContent: ` (${schema.minimum}–${schema.maximum})` }));
  }
  return h('span', {}, parts);
}

function constraints(schema) {
  const notes = [];
  if (schema.enum) notes.push(h('div', { className: 'enum' }, ['Values: ', ...schema.enum.flatMap((v, i) => [i ? ', ' : '', h('code', { textContent: JSON.stringify(v) })])]));
  if ('default' in schema) notes.push(h('div', { className: 'enum' }, ['Initially ', h('code', { textContent: JSON.stringify(schema.default) })]));
  if (schema.examples) notes.push(h('div', { className: 'enum muted' }, ['Example: ', h('code', { textContent: JSON.stringify(schema.examples[0]) })]));
  return notes;
}

// The keys of an object schema as a table; other schemas as their type and description.
function schemaBlock(schema, components) {
  const resolved = schema?.$ref ? components[refName(schema.$ref)] : schema;
  const block = [h('div', {}, [h('strong', { textContent: 'Type: ' }), typeNode(schema)])];
  if (!schema?.$ref && resolved?.properties) block.push(propertyTable(resolved));
  return block;
}

function propertyTable(schema) {
  const required = new Set(schema.required ?? []);
  const rows = Object.entries(schema.properties).map(([name, property]) =>
    h('tr', {}, [
      h('td', {}, [h('code', { textContent: name }), required.has(name) ? h('span', { className: 'required', textContent: 'required' }) : null]),
      h('td', {}, typeNode(property)),
      h('td', {}, [markdown(property.description), ...constraints(property)]),
    ]),
  );
  if (schema.additionalProperties && typeof schema.additionalProperties === 'object') {
    rows.push(h('tr', {}, [h('td', { textContent: 'any other key' }), h('td', {}, typeNode(schema.additionalProperties)), h('td')]));
  }
  return h('table', {}, [
    h('thead', {}, h('tr', {}, ['Key', 'Type', 'Meaning'].map((text) => h('th', { textContent: text })))),
    h('tbody', {}, rows),
  ]);
}

function examplesOf(media) {
  const examples = [];
  if ('example' in media) examples.push(['Example', media.example]);
  for (const [name, example] of Object.entries(media.examples ?? {})) examples.push([example.summary ?? name, example.value]);
  if (examples.length === 0) return null;
  return h('details', {}, [
    h('summary', { textContent: examples.length === 1 ? 'Example' : `Examples (${examples.length})` }),
    ...examples.map(([title, value]) => [
      h('div', { className: 'muted', textContent: title }),
      h('pre', {}, h('code', { textContent: typeof value === 'string' ? value : JSON.stringify(value, null, 2) })),
    ]).flat(),
  ]);
}

function parametersBlock(parameters) {
  if (parameters.length === 0) return [];
  return [
    h('h4', { textContent: 'Parameters' }),
    h('table', {}, [
      h('thead', {}, h('tr', {}, ['Name', 'In', 'Type', 'Meaning'].map((text) => h('th', { textContent: text })))),
      h('tbody', {}, parameters.map((parameter) => h('tr', {}, [
        h('td', {}, h('code', { textContent: parameter.name })),
        h('td', { textContent: parameter.in }),
        h('td', {}, typeNode(parameter.schema)),
        h('td', {}, [markdown(parameter.description), ...constraints(parameter.schema ?? {})]),
      ]))),
    ]),
  ];
}

function bodyBlock(requestBody, components) {
  if (!requestBody) return [];
  return [
    h('h4', { textContent: `Request body${requestBody.required ? '' : ' (optional)'}` }),
    ...Object.entries(requestBody.content ?? {}).map(([type, media]) =>
      h('div', {}, [h('div', { className: 'muted mono', textContent: type }), ...schemaBlock(media.schema, components), examplesOf(media)]),
    ),
  ];
}

function responsesBlock(responses) {
  return [
    h('h4', { textContent: 'Answers' }),
    h('table', {}, [
      h('thead', {}, h('tr', {}, ['Status', 'Meaning', 'Body'].map((text) => h('th', { textContent: text })))),
      h('tbody', {}, Object.entries(responses ?? {}).map(([code, response]) => h('tr', {}, [
        h('td', {}, h('span', { className: `status status-${code[0]}`, textContent: code })),
        h('td', {}, [
          markdown(response.description),
          ...Object.entries(response.headers ?? {}).map(([name, header]) => h('div', { className: 'muted' }, ['Header ', h('code', { textContent: name }), ': ', header.description ?? ''])),
        ]),
        h('td', {}, Object.entries(response.content ?? {}).map(([type, media]) =>
          h('div', {}, [h('div', { className: 'muted mono', textContent: type }), typeNode(media.schema), examplesOf(media)]))),
      ]))),
    ]),
  ];
}

function operationSection(document_, path, method, item, operation) {
  const servers = item.servers ?? operation.servers;
  const parameters = [...(item.parameters ?? []), ...(operation.parameters ?? [])];
  return h('section', { className: 'operation', id: anchorOf(method, path), 'data-method': method, 'data-path': path }, [
    h('h3', {}, [
      h('span', { className: `method method-${method}`, textContent: method }),
      h('span', { className: 'path', textContent: path }),
      h('span', { className: 'summary', textContent: operation.summary ?? '' }),
    ]),
    servers ? h('div', { className: 'server-note' }, ['Served at ', h('code', { textContent: servers[0].url }), `: ${servers[0].description ?? ''}`]) : null,
    markdown(operation.description),
    ...parametersBlock(parameters),
    ...bodyBlock(operation.requestBody, document_.components?.schemas ?? {}),
    ...responsesBlock(operation.responses),
  ]);
}

function render(document_) {
  const reference = document.getElementById('reference');
  const toc = document.getElementById('toc');
  const info = document_.info ?? {};
  document.title = `${info.title ?? 'API'} reference`;
  const server = document_.servers?.[0];
  reference.replaceChildren(
    h('h1', { textContent: info.title ?? 'API' }),
    h('p', { className: 'muted' }, [`OpenAPI ${document_.openapi} · version ${info.version ?? ''}`, server ? ' · served at ' : '', server ? h('code', { textContent: server.url }) : null]),
    markdown(info.description),
  );

  const operations = [];
  for (const [path, item] of Object.entries(document_.paths ?? {})) {
    for (const method of METHODS) {
      if (item[method]) operations.push({ path, method, item, operation: item[method] });
    }
  }
  const tags = [...(document_.tags ?? [])];
  for (const { operation } of operations) {
    for (const tag of operation.tags ?? ['Other']) if (!tags.some((known) => known.name === tag)) tags.push({ name: tag });
  }
  const tocParts = [];
  for (const tag of tags) {
    const inTag = operations.filter(({ operation }) => (operation.tags ?? ['Other']).includes(tag.name));
    if (inTag.length === 0) continue;
    const id = `tag-${tag.name.replace(/[^A-Za-z0-9]+/g, '-')}`;
    reference.append(h('h2', { className: 'tag', id, textContent: tag.name }), markdown(tag.description));
    for (const { path, method, item, operation } of inTag) reference.append(operationSection(document_, path, method, item, operation));
    tocParts.push(h('h3', {}, h('a', { href: `#${id}`, textContent: tag.name })));
    tocParts.push(h('ul', {}, inTag.map(({ path, method }) => h('li', {}, h('a', { href: `#${anchorOf(method, path)}` }, [
      h('span', { className: `method method-${method}`, textContent: method }),
      h('span', { className: 'path', textContent: path }),
    ])))));
  }

  const schemas = Object.entries(document_.components?.schemas ?? {});
  if (schemas.length > 0) {
    reference.append(h('h2', { className: 'tag', id: 'data-types', textContent: 'Data types' }));
    for (const [name, schema] of schemas) {
      reference.append(h('section', { className: 'schema', id: `schema-${name}` }, [
        h('h3', { className: 'schema-name', textContent: name }),
        markdown(schema.description),
        h('div', {}, [h('strong', { textContent: 'Type: ' }), typeNode({ ...schema, description: undefined })]),
        ...constraints(schema),
        schema.properties ? propertyTable(schema) : null,
        examplesOf(schema),
      ]));
    }
    tocParts.push(h('h3', {}, h('a', { href: '#data-types', textContent: 'Data types' })));
    tocParts.push(h('ul', {}, schemas.map(([name]) => h('li', {}, h('a', { href: `#schema-${name}`, textContent: name })))));
  }
  toc.replaceChildren(...tocParts);
  document.body.dataset.rendered = 'true';
  if (location.hash) document.getElementById(location.hash.slice(1))?.scrollIntoView();
}

async function start() {
  try {
    const response = await fetch('/docs/openapi.json', { cache: 'no-store' });
    if (!response.ok) throw new Error(`status ${response.status}`);
    render(await response.json());
  } catch (error) {
    document.getElementById('loading').textContent = `The API document could not be loaded (${error.message}). It is at /docs/openapi.json.`;
  }
}

start();
