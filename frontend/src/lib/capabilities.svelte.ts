// What this platform offers, as get_platform_capabilities answers it.
export interface PlatformCapabilities {
  tray_available?: boolean;
  os_hotkey_probe_available?: boolean;
  [key: string]: unknown;
}

const store = $state<{ value: PlatformCapabilities }>({ value: {} });

export function capabilities(): PlatformCapabilities {
  return store.value;
}

export function setCapabilities(value: unknown): void {
  store.value = value !== null && typeof value === 'object' ? (value as PlatformCapabilities) : {};
}
