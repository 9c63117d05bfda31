// Small DOM helpers. Pages are updated in place, a text only when it changed, so that a refresh
// every two seconds neither flickers nor moves the user's focus or selection.

// A new element with properties (`role` and `aria…` names become attributes) and children.
export function element(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (name === 'role') node.setAttribute('role', value);
    else if (name.startsWith('aria')) node.setAttribute(`aria-${name.slice(4).toLowerCase()}`, value);
    else node[name] = value;
  }
  node.append(...children);
  return node;
}

export function setText(node, text) {
  const value = text ?? '';
  if (node.textContent !== value) node.textContent = value;
}

export function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

export function setData(node, name, value) {
  if (node.dataset[name] !== value) node.dataset[name] = value;
}

export function setAttribute(node, name, value) {
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}
