// Where the screen view of a device is: a page of its own, opened from the dashboard in a new tab.

export function screenUrl(serial) {
  return `/static/screen/screen.html?serial=${encodeURIComponent(serial)}`;
}

export function openScreen(serial) {
  window.open(screenUrl(serial), '_blank', 'noopener');
}
