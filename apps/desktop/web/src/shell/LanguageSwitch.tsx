import { useId } from 'react';
import { useTranslation } from 'react-i18next';

import { LANG_NAMES, rememberLang, UI_LANGS, type UiLang } from '../i18n/lang';

export function LanguageSwitch({ compact = false }: { compact?: boolean }) {
  const { t, i18n } = useTranslation();
  const id = useId();
  const change = (lang: UiLang) => {
    rememberLang(lang);
    void i18n.changeLanguage(lang);
    // A later reload keeps the choice even when the address named another.
    const url = new URL(window.location.href);
    if (url.searchParams.has('lang')) {
      url.searchParams.set('lang', lang);
      window.history.replaceState(null, '', url);
    }
  };
  return (
    <div className={compact ? 'lang-switch compact' : 'lang-switch'}>
      <label htmlFor={id}>{t('lang.label')}</label>
      <select
        id={id}
        aria-label={t('lang.label')}
        value={i18n.language}
        onChange={(e) => change(e.target.value as UiLang)}
        data-i18n-neutral=""
      >
        {UI_LANGS.map((lang) => (
          <option key={lang} value={lang} lang={lang}>
            {LANG_NAMES[lang]}
          </option>
        ))}
      </select>
    </div>
  );
}
