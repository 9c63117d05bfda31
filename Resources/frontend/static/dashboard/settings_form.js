// The settings form of one device, built from its editable map. Each input matches its setting's
// type; only the settings the user changed are sent, and each answer's result text is shown under
// its field. A refresh never overwrites what the user is typing: a field the user edited keeps
// its value until it is saved or discarded, and a field that has the focus is left alone.

import { SETTING_FIELDS, SETTING_GROUPS, describeUnknown, isSuccess } from './settings_fields.js';
import { element } from './dom.js';

const textOf = (value) => (value === null || value === undefined ? '' : String(value));

class Field {
  constructor(key, spec, value) {
    this.key = key;
    this.spec = spec;
    this.server = value;
    this.edited = false;
    const id = `setting-${key}`;
    this.input = Field.makeInput(spec, id, key);
    this.result = element('p', { className: 'result', role: 'status', hidden: true });
    const name = element('code', { className: 'key', textContent: key });
    if (spec.type === 'boolean') {
      this.root = element('div', { className: 'field field-boolean' }, [
        element('label', { className: 'switch', htmlFor: id }, [
          this.input,
          element('span', { className: 'track', ariaHidden: 'true' }),
          element('span', { className: 'label-text' }, [spec.label, ' ', name]),
        ]),
      ]);
    } else {
      const control = [this.input];
      if (spec.unit) control.push(element('span', { className: 'unit', textContent: spec.unit }));
      if (spec.type === 'password') control.push(this.revealButton(), this.removeButton());
      this.root = element('div', { className: 'field' }, [
        element('label', { htmlFor: id }, [spec.label, ' ', name]),
        element('div', { className: 'control' }, control),
      ]);
    }
    this.root.dataset.key = key;
    this.root.dataset.type = spec.type;
    if (spec.help) this.root.append(element('p', { className: 'help', textContent: spec.help }));
    this.root.append(this.result);
    this.write(value);
  }

  static makeInput(spec, id, key) {
    const common = { id, name: key };
    switch (spec.type) {
      case 'boolean':
        return element('input', { ...common, type: 'checkbox', role: 'switch' });
      case 'port':
        return element('input', { ...common, type: 'number', min: 0, max: 65535, step: 1, inputMode: 'numeric' });
      case 'integer':
        return element('input', { ...common, type: 'number', step: 1, inputMode: 'numeric' });
      case 'password':
        return element('input', { ...common, type: 'password', autocomplete: 'off', spellcheck: false });
      case 'choice':
        return element(
          'select',
          common,
          spec.choices.map(([value, label]) => element('option', { value, textContent: label })),
        );
      default:
        return element('input', { ...common, type: 'text', autocomplete: 'off', spellcheck: false });
    }
  }

  // The gateway never shows a password: its maps hold eight asterisks when one is set. The input
  // stays empty until the user types a new one; "Remove" sends an empty password.
  removeButton() {
    this.remove = element('button', { type: 'button', className: 'button small', textContent: 'Remove' });
    this.remove.addEventListener('click', () => {
      this.clearing = true;
      this.input.value = '';
      this.input.placeholder = 'Removed when you save';
      this.input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    return this.remove;
  }

  revealButton() {
    const button = element('button', { type: 'button', className: 'button small', textContent: 'Show' });
    button.addEventListener('click', () => {
      const hidden = this.input.type === 'password';
      this.input.type = hidden ? 'text' : 'password';
      button.textContent = hidden ? 'Hide' : 'Show';
    });
    return button;
  }

  // The value to send: numbers for whole-number text in a number input, otherwise what was typed,
  // so that the gateway judges it and its result text says why it was refused.
  read() {
    if (this.spec.type === 'boolean') return this.input.checked;
    if (this.spec.type === 'password') return this.clearing ? '' : this.input.value;
    if (this.spec.type === 'port' || this.spec.type === 'integer') {
      const text = this.input.value.trim();
      return /^[+-]?\d+$/.test(text) ? Number(text) : text;
    }
    return this.input.value;
  }

  write(value) {
    if (this.spec.type === 'password') {
      const set = textOf(value) !== '';
      this.clearing = false;
      this.input.value = '';
      this.input.placeholder = set ? 'Set; type a new one to replace it' : 'None';
      this.remove.hidden = !set;
    } else if (this.spec.type === 'boolean') {
      this.input.checked = value === true;
    } else if (this.spec.type === 'choice') {
      const text = textOf(value);
      if (![...this.input.options].some((option) => option.value === text)) {
        this.input.append(element('option', { value: text, textContent: text }));
      }
      this.input.value = text;
    } else {
      this.input.value = textOf(value);
    }
  }

  get changed() {
    if (!this.edited) return false;
    if (this.spec.type === 'password') return this.clearing || this.input.value !== '';
    return textOf(this.read()) !== textOf(this.server);
  }

  // A new value from the gateway.
  refresh(value) {
    this.server = value;
    if (!this.edited && document.activeElement !== this.input) this.write(value);
    if (this.edited && !this.changed) this.edited = false;
    this.mark();
  }

  discard() {
    this.edited = false;
    this.touched = false;
    this.followed = false;
    this.write(this.server);
    this.mark();
  }

  mark() {
    this.root.classList.toggle('changed', this.changed);
  }

  showResult(text) {
    this.result.hidden = false;
    this.result.textContent = text;
    this.result.classList.toggle('ok', isSuccess(text));
    this.result.classList.toggle('fail', !isSuccess(text));
  }

  clearResult() {
    this.result.hidden = true;
    this.result.textContent = '';
  }
}

export class SettingsForm {
  constructor(form, { onSave }) {
    this.form = form;
    this.container = form.querySelector('#settings-fields');
    this.otherResults = form.querySelector('#settings-other-results');
    this.saveButton = form.querySelector('#settings-save');
    this.discardButton = form.querySelector('#settings-discard');
    this.state = form.querySelector('#settings-state');
    this.fields = new Map();
    this.serial = null;
    this.busy = false;
    form.addEventListener('input', (event) => this.edited(event));
    form.addEventListener('change', (event) => this.edited(event));
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const changes = this.changes();
      if (!this.busy && Object.keys(changes).length > 0) onSave(this.serial, changes);
    });
    this.discardButton.addEventListener('click', () => {
      for (const field of this.fields.values()) field.discard();
      this.updateButtons();
    });
  }

  // Shows the editable map of a device: a new device (or a new set of keys) builds the form anew,
  // the same device only refreshes the values.
  show(serial, editable) {
    const keys = Object.keys(editable);
    const sameKeys = keys.length === this.fields.size && keys.every((key) => this.fields.has(key));
    if (serial !== this.serial || !sameKeys) {
      this.build(serial, editable);
    } else {
      for (const [key, value] of Object.entries(editable)) this.fields.get(key).refresh(value);
    }
    this.updateButtons();
  }

  // Empties the form until the next device's settings arrive.
  clear() {
    this.serial = null;
    this.fields = new Map();
    this.clearOtherResults();
    this.container.replaceChildren(element('p', { className: 'muted', textContent: 'Loading settings…' }));
    this.updateButtons();
  }

  build(serial, editable) {
    const preserved = serial === this.serial ? this.fields : new Map();
    this.serial = serial;
    this.fields = new Map();
    this.clearOtherResults();
    const groups = [];
    const placed = new Set();
    const addGroup = (title, keys) => {
      const present = keys.filter((key) => key in editable);
      if (present.length === 0) return;
      const fields = present.map((key) => {
        placed.add(key);
        const field = new Field(key, SETTING_FIELDS[key] ?? describeUnknown(key, editable[key]), editable[key]);
        const old = preserved.get(key);
        if (old?.changed) {
          field.edited = true;
          field.write(old.read());
          field.mark();
        }
        this.fields.set(key, field);
        return field.root;
      });
      groups.push(element('fieldset', { className: 'group' }, [element('legend', { textContent: title }), ...fields]));
    };
    for (const group of SETTING_GROUPS) addGroup(group.title, group.keys);
    addGroup(
      'Other',
      Object.keys(editable).filter((key) => !placed.has(key)),
    );
    this.container.replaceChildren(...groups);
  }

  edited(event) {
    const field = this.fields.get(event.target?.name);
    if (!field) return;
    field.edited = true;
    if (field.key === 'nickname_default') {
      field.touched = true;
      field.followed = false;
    }
    if (field.key === 'device_nickname') this.followNickname();
    field.mark();
    this.updateButtons();
  }

  // A nickname of the user's own turns "nickname from maker and model" off, so that the name saved
  // is the name kept (with the switch on the gateway would put the derived name back at the next
  // start of the phone); unless the user set the switch by hand. Taking the edit back puts the
  // switch back too.
  followNickname() {
    const nickname = this.fields.get('device_nickname');
    const derived = this.fields.get('nickname_default');
    if (!nickname || !derived || derived.touched) return;
    if (nickname.changed && derived.input.checked) {
      derived.input.checked = false;
      derived.edited = true;
      derived.followed = true;
    } else if (!nickname.changed && derived.followed) {
      derived.followed = false;
      derived.discard();
    }
    derived.mark();
  }

  // The settings the user changed, by key, in the form's order.
  changes() {
    const changes = {};
    for (const field of this.fields.values()) {
      if (field.changed) changes[field.key] = field.read();
    }
    return changes;
  }

  setBusy(busy) {
    this.busy = busy;
    this.state.textContent = busy ? 'Saving…' : '';
    this.updateButtons();
  }

  startSave() {
    for (const field of this.fields.values()) field.clearResult();
    this.clearOtherResults();
  }

  // The gateway's answer to a save: one result text per setting sent. A setting that was taken is
  // no longer marked as changed; a refused one keeps what the user typed, beside the reason.
  applyResults(results) {
    for (const [key, text] of Object.entries(results ?? {})) {
      const field = this.fields.get(key);
      if (!field) {
        this.otherResults.hidden = false;
        this.otherResults.append(element('p', { className: `result ${isSuccess(text) ? 'ok' : 'fail'}`, textContent: text }));
        continue;
      }
      field.showResult(text);
      if (isSuccess(text)) Object.assign(field, { edited: false, touched: false, followed: false });
      field.mark();
    }
    this.updateButtons();
  }

  clearOtherResults() {
    this.otherResults.hidden = true;
    this.otherResults.replaceChildren();
  }

  updateButtons() {
    const count = Object.keys(this.changes()).length;
    this.saveButton.disabled = this.busy || count === 0;
    this.discardButton.disabled = this.busy || count === 0;
    this.saveButton.textContent = count > 1 ? `Save ${count} changes` : 'Save changes';
  }
}
