import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

const here = (file: string) => fileURLToPath(new URL(file, import.meta.url));

// Fails the build when a page would break under the content security policy: an inline script
// (a <script> without src) or anything loaded from another origin.
function pagePolicyCheck(): Plugin {
  return {
    name: 'qvx-page-policy-check',
    apply: 'build',
    enforce: 'post',
    writeBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type !== 'asset' || !file.fileName.endsWith('.html')) continue;
        const html = String(file.source);
        const problems: string[] = [];
        for (const tag of html.match(/<script\b[^>]*>/gi) ?? []) {
          if (!/\ssrc=/i.test(tag)) problems.push(`inline script ${tag}`);
        }
        for (const url of html.match(/\s(?:src|href)=["']?(?:[a-z][a-z0-9+.-]*:)?\/\/[^"'\s>]*/gi) ?? []) {
          problems.push(`remote resource${url}`);
        }
        if (problems.length > 0) throw new Error(`${file.fileName}: ${problems.join('; ')}`);
      }
    },
  };
}

// The five UI fonts travel with the pages as /fonts/<id>.woff2 (their Latin variable-weight files).
const UI_FONT_PACKAGES: Record<string, string> = {
  inter: 'inter',
  geist: 'geist',
  plus_jakarta_sans: 'plus-jakarta-sans',
  nunito_sans: 'nunito-sans',
  ibm_plex_sans: 'ibm-plex-sans',
};

function bundledFonts(): Plugin {
  return {
    name: 'qvx-bundled-fonts',
    apply: 'build',
    generateBundle() {
      for (const [id, pkg] of Object.entries(UI_FONT_PACKAGES)) {
        const file = here(`node_modules/@fontsource-variable/${pkg}/files/${pkg}-latin-wght-normal.woff2`);
        this.emitFile({ type: 'asset', fileName: `fonts/${id}.woff2`, source: readFileSync(file) });
      }
    },
  };
}

// Names the npm packages whose code went into the bundle, for the licence page the native build
// writes (QVX_BUNDLE_REPORT is the file to write; unset, nothing is written).
function bundledPackagesReport(): Plugin {
  return {
    name: 'qvx-bundled-packages-report',
    apply: 'build',
    generateBundle(_options, bundle) {
      const report = process.env.QVX_BUNDLE_REPORT;
      if (!report) return;
      const packages = new Set<string>();
      for (const file of Object.values(bundle)) {
        if (file.type !== 'chunk') continue;
        for (const id of Object.keys(file.modules)) {
          const match = /\/node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(id.replace(/\\/g, '/'));
          if (match && file.modules[id].renderedLength > 0) packages.add(match[1]);
        }
      }
      writeFileSync(report, JSON.stringify([...packages].sort(), null, 1) + '\n');
    },
  };
}

// The pages are served from the embedded asset table at qvx://localhost/, under a content security policy
// that allows no inline script and no remote source: every asset is a file referenced from the root.
export default defineConfig({
  base: '/',
  plugins: [svelte(), bundledFonts(), bundledPackagesReport(), pagePolicyCheck()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // WebKitGTK supports modulepreload natively: no polyfill.
    modulePreload: { polyfill: false },
    // No data: URLs; every asset stays a file under /assets/.
    assetsInlineLimit: 0,
    target: 'es2022',
    rollupOptions: {
      input: {
        index: here('index.html'),
        splash: here('splash.html'),
      },
      output: {
        // Library code both pages share goes into one chunk with a plain name.
        manualChunks: (id) => (id.includes('/node_modules/') ? 'vendor' : undefined),
      },
    },
  },
});
