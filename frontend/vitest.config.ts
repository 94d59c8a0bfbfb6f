import { defineConfig, mergeConfig } from 'vitest/config';
import viteConfig from './vite.config';

export default mergeConfig(
  viteConfig,
  defineConfig({
    // Components mount with Svelte's browser runtime.
    resolve: { conditions: ['browser'] },
    test: {
      environment: 'happy-dom',
      include: ['src/**/*.test.ts'],
      restoreMocks: true,
      // Page tests mount whole screens; on a machine busy with the rest of the suite one can take
      // longer than the default 5 s without anything being wrong.
      testTimeout: 30000,
    },
  }),
);
