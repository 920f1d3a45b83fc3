// ESLint's and typescript-eslint's recommended rules and the rules of hooks.
// Prettier does the layout, so eslint-config-prettier turns the layout rules off.
module.exports = {
  root: true,
  env: { browser: true, es2020: true },
  parser: '@typescript-eslint/parser',
  parserOptions: { ecmaVersion: 2020, sourceType: 'module', ecmaFeatures: { jsx: true } },
  plugins: ['@typescript-eslint', 'react-hooks'],
  extends: [
    'eslint:recommended',
    'plugin:@typescript-eslint/recommended',
    'plugin:react-hooks/recommended',
    'prettier',
  ],
  ignorePatterns: ['dist/', 'node_modules/', 'src/generated/'],
  overrides: [
    {
      // Build scripts and configuration run in node, not in the page.
      files: ['.eslintrc.cjs', 'vite.config.ts', 'tools/**'],
      env: { node: true, browser: false },
    },
    {
      // The art script runs in node and draws inside a browser page.
      files: ['art/**'],
      env: { node: true },
    },
  ],
};
