// What this platform offers, as get_platform_capabilities answers it.
export interface PlatformCapabilities {
  wayland_session?: boolean;
  wayland_global_shortcuts_available?: boolean;
  wayland_input_injection_available?: boolean;
  tray_available?: boolean;
  os_hotkey_probe_available?: boolean;
  update_server_available?: boolean;
  phrase_sharing_available?: boolean;
  [key: string]: unknown;
}

const store = $state<{ value: PlatformCapabilities }>({ value: {} });

export function capabilities(): PlatformCapabilities {
  return store.value;
}

export function setCapabilities(value: unknown): void {
  store.value = value !== null && typeof value === 'object' ? (value as PlatformCapabilities) : {};
}
