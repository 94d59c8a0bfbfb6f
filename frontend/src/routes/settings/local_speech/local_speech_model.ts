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
}

export interface GpuDetection {
  gpu_name: string | null;
  recommended_variant: string;
  detection_error: string | null;
  failed_gpu_variant: string | null;
  total_ram_gb: number | null;
  hardware_class: string;
  recommended_model: string | null;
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

/** The locale key and fields of the GPU line. */
export function gpuLine(gpu: GpuDetection): { key: string; fields: Record<string, string> } {
  if (gpu.detection_error) return { key: 'whisper.gpu_detection_failed', fields: {} };
  if (!gpu.gpu_name) return { key: 'whisper.variant_cpu_desc', fields: {} };
  if (gpu.failed_gpu_variant) return { key: 'whisper.gpu_build_failed', fields: { gpu_name: gpu.gpu_name } };
  if (gpu.recommended_variant !== 'cuda') return { key: 'whisper.gpu_no_accel_build', fields: { gpu_name: gpu.gpu_name } };
  return { key: 'whisper.gpu_detected', fields: { gpu_name: gpu.gpu_name } };
}

/** A reply error as {message, kind}. */
export function installError(error: unknown): { message: string; cancelled: boolean } {
  if (error && typeof error === 'object' && 'message' in error) {
    const e = error as { message: unknown; kind?: unknown };
    return { message: String(e.message), cancelled: e.kind === 'cancelled' };
  }
  return { message: String(error), cancelled: false };
}
