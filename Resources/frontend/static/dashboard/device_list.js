// Which devices the table shows and in what order: a search over nickname, serial and model, a
// filter by automation status, and a sort by any column. The order is worked out again only when
// the view changes or a device's sort or filter value did, so a burst of events about statuses
// and logs does not sort the whole list once per event.

import { RUNNING } from './status.js';

const STATUS_ORDER = { error: 0, starting: 1, stopping: 2, resetting: 3, on: 4, off: 5 };

const text = (value) => (value === null || value === undefined ? '' : String(value)).toLocaleLowerCase();
const number = (value) => {
  const parsed = Number.parseInt(value, 10);
  return Number.isFinite(parsed) ? parsed : Number.POSITIVE_INFINITY;
};

// The value each column sorts by: texts compare by the locale's collation (numbers inside them
// by value), numbers as numbers.
export const SORT_KEYS = {
  device: (device) => text(device.device_nickname || device.serial),
  model: (device) => text([device.manufacturer, device.model].filter(Boolean).join(' ')),
  android: (device) => number(device.sdk),
  status: (device) => STATUS_ORDER[device.automation_status] ?? 9,
  vnc: (device) => number(device.vnc_port),
  remote: (device) => number(device.remote_adb_port),
};

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

function compareValues(a, b) {
  if (typeof a === 'number' && typeof b === 'number') return a === b ? 0 : a < b ? -1 : 1;
  return collator.compare(String(a), String(b));
}

export function statusMatches(status, filter) {
  if (!filter) return true;
  if (filter === 'busy') return Boolean(RUNNING[status]);
  return status === filter;
}

// Whether a device passes the search (every word of it appears in the nickname, the serial or the
// manufacturer and model) and the status filter.
export function matches(device, query, filter) {
  if (!statusMatches(device.automation_status, filter)) return false;
  const words = text(query).split(/\s+/).filter(Boolean);
  if (words.length === 0) return true;
  const haystack = [device.device_nickname, device.serial, device.manufacturer, device.model].map(text).join('\n');
  return words.every((word) => haystack.includes(word));
}

export class DeviceList {
  constructor() {
    this.query = '';
    this.filter = '';
    this.sort = { column: null, direction: 'ascending' };
    this.order = [];
    this.stale = true;
    // What each device's order and visibility depend on, as last computed.
    this.keys = new Map();
  }

  setQuery(query) {
    if (query !== this.query) this.stale = true;
    this.query = query;
  }

  setFilter(filter) {
    if (filter !== this.filter) this.stale = true;
    this.filter = filter;
  }

  // A click on a column: the first sorts ascending, the next flips the direction.
  toggleSort(column) {
    this.sort =
      this.sort.column === column
        ? { column, direction: this.sort.direction === 'ascending' ? 'descending' : 'ascending' }
        : { column, direction: 'ascending' };
    this.stale = true;
  }

  #keyOf(device) {
    const sortKey = this.sort.column ? SORT_KEYS[this.sort.column](device) : '';
    return `${matches(device, this.query, this.filter) ? 1 : 0}\u0000${sortKey}`;
  }

  // Tells the list that these serials changed; the order is recomputed only if one of them now
  // sorts or filters differently.
  touched(deviceOf, serials) {
    if (this.stale) return;
    for (const serial of serials) {
      const device = deviceOf(serial);
      const key = device ? this.#keyOf(device) : undefined;
      if (key !== this.keys.get(serial)) {
        this.stale = true;
        return;
      }
    }
  }

  invalidate() {
    this.stale = true;
  }

  // The devices to show, in order. `devices` is in the gateway's order, which breaks ties, so the
  // sort is stable.
  visible(devices) {
    if (!this.stale) return this.order;
    this.keys = new Map();
    const shown = [];
    devices.forEach((device, index) => {
      this.keys.set(device.serial, this.#keyOf(device));
      if (matches(device, this.query, this.filter)) shown.push({ device, index });
    });
    const { column, direction } = this.sort;
    if (column) {
      const key = SORT_KEYS[column];
      const sign = direction === 'descending' ? -1 : 1;
      const values = new Map(shown.map(({ device }) => [device.serial, key(device)]));
      shown.sort((a, b) => sign * compareValues(values.get(a.device.serial), values.get(b.device.serial)) || a.index - b.index);
    }
    this.order = shown.map(({ device }) => device);
    this.stale = false;
    return this.order;
  }
}
