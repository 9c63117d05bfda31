// The gateway's event stream (GET /events) for the dashboard: one EventSource, opened again after
// a pause whenever the browser gives up on it, with the state of the connection reported to the
// page. The browser's own reconnection sends Last-Event-ID, so the gateway replays what was missed
// (or sends `reset`, and the page reloads its state).

export const EVENT_NAMES = [
  'device_added',
  'device_removed',
  'automation_status',
  'consumer_log',
  'consumer_log_cleared',
  'settings_changed',
  'device_health',
  'gateway_stopping',
  'reset',
];

const REOPEN_MS = 3000;

export class LiveUpdates {
  // `onOpen()` each time the stream is (re)established; `onEvent(name, data)` for each event;
  // `onDrop()` each time it is lost.
  constructor({ onOpen, onEvent, onDrop }) {
    this.handlers = { onOpen, onEvent, onDrop };
    this.source = null;
    this.state = 'unknown';  // then 'open' or 'down'; each change is reported once
    this.timer = null;
  }

  get open() {
    return this.state === 'open';
  }

  start() {
    if (typeof EventSource === 'undefined') {
      this.#down();
      return;
    }
    clearTimeout(this.timer);
    const source = new EventSource('/events');
    this.source = source;
    source.addEventListener('open', () => {
      this.state = 'open';
      this.handlers.onOpen();
    });
    source.addEventListener('error', () => {
      this.#down();
      // CONNECTING: the browser tries again by itself. CLOSED (an answer that was no stream,
      // such as 503 when the gateway has all the subscribers it takes): a new one after a pause.
      if (source.readyState === EventSource.CLOSED && this.source === source) {
        this.timer = setTimeout(() => this.start(), REOPEN_MS);
      }
    });
    for (const name of EVENT_NAMES) {
      source.addEventListener(name, (event) => {
        let data = null;
        try {
          data = JSON.parse(event.data);
        } catch {
          return;
        }
        this.handlers.onEvent(name, data);
      });
    }
  }

  #down() {
    if (this.state === 'down') return;
    this.state = 'down';
    this.handlers.onDrop();
  }
}
