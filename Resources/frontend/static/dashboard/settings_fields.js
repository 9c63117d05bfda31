// How each editable setting is shown: its label, the input for its type and a line of help. The
// keys are the gateway's; a key the gateway adds later is shown by the type of its JSON value.

export const SETTING_GROUPS = [
  { title: 'Name', keys: ['device_nickname', 'nickname_default'] },
  { title: 'VNC server', keys: ['vnc_port', 'auto_assign_vnc_port', 'vnc_password', 'sharing', 'keep_connected'] },
  { title: 'Automation', keys: ['auto_start', 'shell_timeout', 'remote_adb_port'] },
  { title: 'WebDriver', keys: ['webdriver_port', 'auto_assign_webdriver_port'] },
  {
    title: 'Reverse connection',
    keys: ['enable_reverse_connection', 'reverse_connection_ip_address', 'reverse_connection_port'],
  },
];

export const SETTING_FIELDS = {
  device_nickname: { label: 'Nickname', type: 'text', help: 'The name shown for this device.' },
  nickname_default: {
    label: 'Nickname from maker and model',
    type: 'boolean',
    help: 'Turning this on replaces the nickname with the manufacturer and the model; typing a nickname of your own turns it off.',
  },
  vnc_port: {
    label: 'VNC port',
    type: 'port',
    help: 'Port of the VNC server on the phone, forwarded to the same port on this host.',
  },
  auto_assign_vnc_port: {
    label: 'Pick a free VNC port',
    type: 'boolean',
    help: 'Automation takes the first free port counting up from the VNC port.',
  },
  vnc_password: { label: 'VNC password', type: 'password', help: 'Asked by VNC viewers; empty for none.' },
  sharing: {
    label: 'Sharing',
    type: 'choice',
    choices: [
      ['always_share', 'Always share'],
      ['never_share', 'Never share'],
    ],
    help: 'Sharing mode of the VNC server.',
  },
  keep_connected: {
    label: 'Keep connected',
    type: 'boolean',
    help: 'Automation turns this on by itself when sharing is “never share”.',
  },
  auto_start: {
    label: 'Start automation when plugged in',
    type: 'boolean',
    help: 'Automation starts by itself a few seconds after the device is added.',
  },
  shell_timeout: {
    label: 'Command time limit',
    type: 'integer',
    unit: 's',
    help: 'Time limit of each adb command for this device, in seconds.',
  },
  remote_adb_port: {
    label: 'Remote command port',
    type: 'port',
    help: 'Automation takes the first free port counting up from this one.',
  },
  webdriver_port: { label: 'WebDriver port', type: 'port', help: 'Written to the settings file on the phone.' },
  auto_assign_webdriver_port: {
    label: 'Pick a free WebDriver port',
    type: 'boolean',
    help: 'Written to the settings file on the phone.',
  },
  enable_reverse_connection: {
    label: 'Reverse connection',
    type: 'boolean',
    help: 'When on, automation needs the phone to be on Wi-Fi.',
  },
  reverse_connection_ip_address: {
    label: 'Reverse connection address',
    type: 'text',
    help: 'Written to the settings file on the phone.',
  },
  reverse_connection_port: {
    label: 'Reverse connection port',
    type: 'port',
    help: 'Written to the settings file on the phone.',
  },
};

// The description of a key the table above does not know, from its current value.
export function describeUnknown(key, value) {
  const type = typeof value === 'boolean' ? 'boolean' : Number.isInteger(value) ? 'integer' : 'text';
  return { label: key, type, help: '' };
}

// True for a result text that reports the setting as taken.
export function isSuccess(resultText) {
  return typeof resultText === 'string' && resultText.startsWith('Successfully set ');
}
