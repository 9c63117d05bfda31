// Checks a JSON value against the part of JSON Schema that the API document uses (type, const,
// enum, properties, required, additionalProperties, items, sizes, ranges, oneOf/anyOf, $ref).
// Answers the problems found, each with where it is; none when the value fits.

export function schemaProblems(schema, value, document, where = '$') {
  if (!schema || Object.keys(schema).length === 0) return [];
  if (schema.$ref) return schemaProblems(resolve(schema.$ref, document), value, document, where);
  const alternatives = schema.oneOf ?? schema.anyOf;
  if (alternatives) {
    const fits = alternatives.some((alternative) => schemaProblems(alternative, value, document, where).length === 0);
    return fits ? [] : [`${where}: fits none of the alternatives`];
  }
  const problems = [];
  if ('const' in schema && JSON.stringify(schema.const) !== JSON.stringify(value)) {
    problems.push(`${where}: ${JSON.stringify(value)} is not ${JSON.stringify(schema.const)}`);
  }
  if (schema.enum && !schema.enum.includes(value)) problems.push(`${where}: ${JSON.stringify(value)} is not one of ${schema.enum}`);
  if (schema.type && ![schema.type].flat().some((type) => isType(value, type))) {
    problems.push(`${where}: ${JSON.stringify(value)} is not of type ${schema.type}`);
    return problems;
  }
  if (typeof value === 'number') {
    if (schema.minimum !== undefined && value < schema.minimum) problems.push(`${where}: below ${schema.minimum}`);
    if (schema.maximum !== undefined && value > schema.maximum) problems.push(`${where}: above ${schema.maximum}`);
  }
  if (typeof value === 'string' && schema.maxLength !== undefined && value.length > schema.maxLength) {
    problems.push(`${where}: longer than ${schema.maxLength}`);
  }
  if (Array.isArray(value)) {
    if (schema.minItems !== undefined && value.length < schema.minItems) problems.push(`${where}: fewer than ${schema.minItems} items`);
    if (schema.maxItems !== undefined && value.length > schema.maxItems) problems.push(`${where}: more than ${schema.maxItems} items`);
    if (schema.items) value.forEach((item, i) => problems.push(...schemaProblems(schema.items, item, document, `${where}[${i}]`)));
  } else if (value !== null && typeof value === 'object') {
    for (const key of schema.required ?? []) if (!(key in value)) problems.push(`${where}: ${key} is missing`);
    if (schema.maxProperties !== undefined && Object.keys(value).length > schema.maxProperties) {
      problems.push(`${where}: more than ${schema.maxProperties} keys`);
    }
    for (const [key, item] of Object.entries(value)) {
      const property = schema.properties?.[key];
      if (property) problems.push(...schemaProblems(property, item, document, `${where}.${key}`));
      else if (schema.additionalProperties === false) problems.push(`${where}: ${key} is not documented`);
      else if (typeof schema.additionalProperties === 'object') {
        problems.push(...schemaProblems(schema.additionalProperties, item, document, `${where}.${key}`));
      }
    }
  }
  return problems;
}

export function resolve(ref, document) {
  return ref.replace(/^#\//, '').split('/').reduce((node, part) => node[part], document);
}

function isType(value, type) {
  switch (type) {
    case 'null': return value === null;
    case 'integer': return Number.isInteger(value);
    case 'number': return typeof value === 'number';
    case 'array': return Array.isArray(value);
    case 'object': return value !== null && typeof value === 'object' && !Array.isArray(value);
    default: return typeof value === type;
  }
}
