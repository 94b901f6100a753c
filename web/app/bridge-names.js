// The names that the desktop host and this client share: the global that the host's bridge puts
// on its own pages (its presence marks the desktop app) and the wire names of the start-at-login
// and event operations. The host's build reads the object below as JSON, so keep it plain JSON.
export default {
  "global": "__KINDRELL__",
  "startsAtLogin": "autostart_is_enabled",
  "enableStartAtLogin": "autostart_enable",
  "disableStartAtLogin": "autostart_disable",
  "emit": "event_emit",
  "emitTo": "event_emit_to",
  "listen": "event_listen",
  "unlisten": "event_unlisten"
};
