import { Fragment, useState, type MouseEvent, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { openExternal, type OpenResult } from '../api/external';
import './markdown.css';

// Markdown from the cloud or a guide, as React elements only: text always
// stays text (raw HTML is shown as written), and a link becomes a link only
// for https addresses, which the server opens outside the page.

const SAFE_LINK = /^https:\/\/[^\s]+$/i;

function ExternalLink({ href, children }: { href: string; children: ReactNode }) {
  const { t } = useTranslation();
  const [result, setResult] = useState<OpenResult | null>(null);
  const open = (e: MouseEvent) => {
    e.preventDefault();
    void openExternal(href).then(setResult);
  };
  return (
    <>
      <a href={href} onClick={open} rel="noopener noreferrer" className="external-link">
        {children}
      </a>
      {result && result !== 'opened' && (
        <span className="link-note" role="status">
          {' '}
          {t(result === 'refused' ? 'links.refused' : 'links.failed')}
        </span>
      )}
    </>
  );
}

// Bare https addresses in running text, up to the first blank or closing mark.
const BARE_URL = /https:\/\/[^\s<>"'`)\]，。、；：）]+[^\s<>"'`)\]，。、；：）.,;:!?]/g;

function linkify(text: string, key: string): ReactNode[] {
  const out: ReactNode[] = [];
  let last = 0;
  let n = 0;
  for (const m of text.matchAll(BARE_URL)) {
    const at = m.index ?? 0;
    if (at > last) out.push(text.slice(last, at));
    out.push(
      <ExternalLink key={`${key}-u${n++}`} href={m[0]}>
        {m[0]}
      </ExternalLink>,
    );
    last = at + m[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

function inline(text: string, key: string): ReactNode[] {
  const out: ReactNode[] = [];
  // **bold**, `code`, [label](target), *emphasis*
  const pattern = /(\*\*([^*]+)\*\*)|(`([^`]+)`)|(\[([^\]]+)\]\(([^)\s]+)\))|(\*([^*\s][^*]*)\*)/g;
  let last = 0;
  let n = 0;
  for (const m of text.matchAll(pattern)) {
    const at = m.index ?? 0;
    if (at > last) out.push(...linkify(text.slice(last, at), `${key}-t${n}`));
    const k = `${key}-${n++}`;
    if (m[2] !== undefined) out.push(<strong key={k}>{m[2]}</strong>);
    else if (m[4] !== undefined) out.push(<code key={k}>{m[4]}</code>);
    else if (m[7] !== undefined && SAFE_LINK.test(m[7])) {
      out.push(
        <ExternalLink key={k} href={m[7]}>
          {m[6]}
        </ExternalLink>,
      );
    } else if (m[9] !== undefined) out.push(<em key={k}>{m[9]}</em>);
    else out.push(m[0]);
    last = at + m[0].length;
  }
  if (last < text.length) out.push(...linkify(text.slice(last), `${key}-t${n}`));
  return out;
}

const BULLET = /^\s*[-*•]\s+/;
const NUMBERED = /^\s*\d+[.)]\s+/;
const TABLE_ROW = /^\s*\|.*\|\s*$/;
const TABLE_RULE = /^\s*\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$/;

const cells = (row: string) =>
  row
    .trim()
    .replace(/^\|/, '')
    .replace(/\|$/, '')
    .split('|')
    .map((c) => c.trim());

function dedent(lines: string[]): string[] {
  const indents = lines.filter((l) => l.trim()).map((l) => /^\s*/.exec(l)![0].length);
  const cut = indents.length ? Math.min(...indents) : 0;
  return lines.map((l) => l.slice(cut));
}

export function Markdown({ text }: { text: string }) {
  const blocks: ReactNode[] = [];
  const lines = text.replace(/\r\n?/g, '\n').split('\n');
  let para: string[] = [];
  let list: { ordered: boolean; start: number; items: { text: string; more: ReactNode[] }[] } | null = null;
  let table: string[] = [];
  let code: string[] | null = null;
  // A fenced block indented under a list item belongs to that item.
  let codeInItem = false;
  const flushPara = () => {
    if (para.length) {
      const k = `p${blocks.length}`;
      blocks.push(
        <p key={k}>
          {para.map((l, i) => (
            <Fragment key={i}>
              {i > 0 && <br />}
              {inline(l, `${k}-${i}`)}
            </Fragment>
          ))}
        </p>,
      );
    }
    para = [];
  };
  const flushList = () => {
    if (list && list.items.length) {
      const k = `l${blocks.length}`;
      const items = list.items.map((l, i) => (
        <li key={i}>
          {inline(l.text, `${k}-${i}`)}
          {l.more}
        </li>
      ));
      blocks.push(
        list.ordered ? (
          <ol key={k} start={list.start === 1 ? undefined : list.start}>
            {items}
          </ol>
        ) : (
          <ul key={k}>{items}</ul>
        ),
      );
    }
    list = null;
  };
  const flushTable = () => {
    if (table.length) {
      const k = `t${blocks.length}`;
      const [head, ...rest] = table;
      const body = rest.filter((r) => !TABLE_RULE.test(r));
      // A wide table scrolls in its own box, never the page.
      blocks.push(
        <div key={k} className="table-box" tabIndex={0} role="region" aria-label={cells(head).join(' · ')}>
          <table>
            <thead>
              <tr>
                {cells(head).map((c, i) => (
                  <th key={i}>{inline(c, `${k}-h${i}`)}</th>
                ))}
              </tr>
            </thead>
            <tbody>
              {body.map((r, ri) => (
                <tr key={ri}>
                  {cells(r).map((c, i) => (
                    <td key={i}>{inline(c, `${k}-${ri}-${i}`)}</td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>,
      );
    }
    table = [];
  };
  const flushAll = () => {
    flushPara();
    flushList();
    flushTable();
  };
  for (const line of lines) {
    if (code !== null) {
      if (line.trim().startsWith('```')) {
        const item = codeInItem && list ? list.items[list.items.length - 1] : null;
        if (item) item.more.push(<pre key={`c${item.more.length}`}>{dedent(code).join('\n')}</pre>);
        else blocks.push(<pre key={`c${blocks.length}`}>{code.join('\n')}</pre>);
        code = null;
      } else code.push(line);
      continue;
    }
    if (line.trim().startsWith('```')) {
      codeInItem = list !== null && /^\s+/.test(line);
      if (!codeInItem) flushAll();
      else flushPara();
      code = [];
    } else if (line.trim() === '') {
      flushAll();
    } else if (TABLE_ROW.test(line)) {
      flushPara();
      flushList();
      table.push(line);
    } else if (BULLET.test(line) || NUMBERED.test(line)) {
      const ordered = NUMBERED.test(line);
      flushPara();
      flushTable();
      if (list && list.ordered !== ordered) flushList();
      list ??= { ordered, start: ordered ? parseInt(line, 10) || 1 : 1, items: [] };
      list.items.push({ text: line.replace(ordered ? NUMBERED : BULLET, ''), more: [] });
    } else if (/^#{1,6}\s/.test(line)) {
      flushAll();
      blocks.push(<h4 key={`h${blocks.length}`}>{inline(line.replace(/^#{1,6}\s+/, ''), `h${blocks.length}`)}</h4>);
    } else if (list && /^\s{2,}\S/.test(line)) {
      // A continued list item.
      list.items[list.items.length - 1].text += ' ' + line.trim();
    } else {
      flushList();
      flushTable();
      para.push(line);
    }
  }
  if (code !== null) blocks.push(<pre key={`c${blocks.length}`}>{code.join('\n')}</pre>);
  flushAll();
  return <div className="markdown">{blocks}</div>;
}
