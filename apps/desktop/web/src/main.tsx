import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { Connection } from './api/connection';
import { shellKind } from './api/page';
import { setupI18n } from './i18n';
import { initialLang } from './i18n/lang';
import { App } from './shell/App';

const params = new URLSearchParams(window.location.search);
setupI18n(initialLang(window.location.search, navigator.languages ?? [navigator.language]));

const connection = new Connection(shellKind(window.location.search));
connection.start();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App connection={connection} options={{ tab: params.get('tab'), mode: params.get('mode') }} />
  </StrictMode>,
);
