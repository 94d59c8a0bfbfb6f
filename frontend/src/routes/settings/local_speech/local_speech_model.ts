// What the Local speech page shows, read from the "whisper-status" record and the
// "whisper-install-progress" snapshot.

export interface InstallProgress {
  stage: 'downloading_model' | 'downloading_server' | 'finishing';
  downloaded_bytes: number;
  total_bytes: number;
}

export interface WhisperStatus {
  installed: boolean;
  model_variant: string | null;
  model_filename: string | null;
  server_running: boolean;
  server_port: number | null;
  server_binary_installed: boolean;
  server_variant: string | null;
  model_verified: boolean | null;
  server_verified: boolean | null;
  install: InstallProgress | null;
  engine?: string | null;
  server_path?: string | null;
  // A start is under way: the server does not answer yet.
  server_starting?: boolean;
}

export interface GpuDetection {
  gpu_name: string | null;
  recommended_variant: string;
  detection_error: string | null;
  failed_gpu_variant: string | null;
  total_ram_gb: number | null;
  hardware_class: string;
  recommended_model: string | null;
  available_variants?: { variant: string }[];
}

/** The progress as a whole percentage, or null when the total is unknown. */
export function progressPercent(progress: InstallProgress | null): number | null {
  if (!progress || progress.total_bytes <= 0) return null;
  return Math.min(100, Math.floor((progress.downloaded_bytes * 100) / progress.total_bytes));
}

/** The locale key of the stage line. */
export function stageKey(progress: InstallProgress): string {
  switch (progress.stage) {
    case 'downloading_model':
      return 'whisper.downloading';
    case 'downloading_server':
      return 'whisper.downloading_server';
    default:
      return 'whisper.installing_wait';
  }
}

/** Whether the page has a build line: only where a server build can be installed. */
export function offersServerBuilds(gpu: GpuDetection | null): boolean {
  return (gpu?.available_variants?.length ?? 0) > 0;
}

/** The line that says what serves the local speech-to-text: the user's whisper.cpp server (with where it was
 * found) or the bundled recogniser, which also serves while an installed model waits for a whisper.cpp server. */
export function engineLine(
  status: WhisperStatus | null,
  translate: (key: string) => string,
): { key: string; fields: Record<string, string> } | null {
  if (!status?.engine) return null;
  if (status.engine === 'whisper.cpp') return { key: 'whisper.engine_whisper_cpp', fields: { path: status.server_path ?? '' } };
  if (status.installed && status.model_variant)
    return { key: 'whisper.engine_model_waits', fields: { model: translate(`whisper.model_${status.model_variant}`) } };
  return { key: 'whisper.engine_bundled', fields: {} };
}

/** Before a model is downloaded: the locale key of what it needs to serve, where the server would not run it
 * (no whisper.cpp server found: the built-in recognizer serves). Null where a downloaded model serves at once. */
export function modelNeedsKey(status: WhisperStatus | null): string | null {
  if (!status?.engine || status.engine === 'whisper.cpp') return null;
  return 'whisper.model_needs_server';
}

/** The notice after a setup step succeeded, from the status after it: Repair says what it did; an install says
 * it is installed only where the model serves, else what serves now. */
export function setupNotice(
  command: string,
  args: { promoteSttDefault?: boolean } | undefined,
  status: WhisperStatus | null,
  translate: (key: string, fields?: Record<string, string>) => string,
): string {
  if (command === 'whisper_install_complete' && args?.promoteSttDefault === false) return translate('whisper.repair_done');
  if (!status?.engine || status.engine === 'whisper.cpp') return translate('whisper.install_success');
  const line = engineLine(status, (key) => translate(key))!;
  return translate(line.key, line.fields);
}

/** The locale key and fields of the GPU line. */
export function gpuLine(gpu: GpuDetection): { key: string; fields: Record<string, string> } {
  if (gpu.detection_error) return { key: 'whisper.gpu_detection_failed', fields: {} };
  if (!gpu.gpu_name) return { key: 'whisper.variant_cpu_desc', fields: {} };
  if (gpu.failed_gpu_variant) return { key: 'whisper.gpu_build_failed', fields: { gpu_name: gpu.gpu_name } };
  if (gpu.recommended_variant !== 'cuda') return { key: 'whisper.gpu_no_accel_build', fields: { gpu_name: gpu.gpu_name } };
  return { key: 'whisper.gpu_detected', fields: { gpu_name: gpu.gpu_name } };
}

/** The models the page offers, in the order shown, with the size of their one download. */
export const MODEL_CHOICES = [
  { variant: 'small', bytes: 487_601_967 },
  { variant: 'medium', bytes: 1_533_763_059 },
  { variant: 'turbo', bytes: 1_624_555_275 },
  { variant: 'large_v3', bytes: 3_095_033_483 },
] as const;

export type ModelVariant = (typeof MODEL_CHOICES)[number]['variant'];

/** A download size as people read it: "488 MB", "1.5 GB". */
export function downloadSize(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  return `${Math.round(bytes / 1e6)} MB`;
}

/** The model to preselect: the installed one, else the recommended one, else the smallest. */
export function initialModel(status: WhisperStatus | null, gpu: GpuDetection | null): ModelVariant {
  const known = (v: string | null | undefined): v is ModelVariant => MODEL_CHOICES.some((m) => m.variant === v);
  if (known(status?.model_variant)) return status.model_variant;
  if (known(gpu?.recommended_model)) return gpu.recommended_model;
  return 'small';
}

/** The install button's locale key and fields for the chosen model, or null when it is installed. */
export function installButton(
  status: WhisperStatus | null,
  chosen: ModelVariant,
): { key: string; fields: Record<string, string> } | null {
  if (status?.installed && status.model_variant === chosen) return null;
  const size = downloadSize(MODEL_CHOICES.find((m) => m.variant === chosen)!.bytes);
  return { key: status?.installed ? 'whisper.switch_with_size' : 'whisper.install_with_size', fields: { size } };
}

/** A reply error as {message, kind}. */
export function installError(error: unknown): { message: string; cancelled: boolean } {
  if (error && typeof error === 'object' && 'message' in error) {
    const e = error as { message: unknown; kind?: unknown };
    return { message: String(e.message), cancelled: e.kind === 'cancelled' };
  }
  return { message: String(error), cancelled: false };
}
