// The sidebar's search: the form at its foot and, while a search is shown, the results in
// place of the folder tree. Excerpts are outside text: they become text nodes and marks only.
import { Button, Radio, RadioGroup } from "@fluentui/react-components";
import { ArrowLeftRegular, SearchRegular } from "@fluentui/react-icons";
import { memo, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import "./search.css";
import { badges, fileName, interfaceModes, type InterfaceMode, type ResultRow, type SearchView } from "./results";

export interface SearchFormProps {
  /** Absent without an open folder. */
  onSearch?: (query: string) => void;
  mode: InterfaceMode;
  /** The mode choices show only with the embedding model installed. */
  semanticAvailable: boolean;
  onModeChange: (mode: InterfaceMode) => void;
  /** A rising counter: focus the input and select its text. */
  focusRequest: number;
}

export function SearchForm({ onSearch, mode, semanticAvailable, onModeChange, focusRequest }: SearchFormProps) {
  const [text, setText] = useState("");
  const input = useRef<HTMLInputElement>(null);
  const query = text.trim();

  useEffect(() => {
    if (focusRequest === 0) return;
    // After every other effect of this render, so that nothing moves the focus on afterwards.
    queueMicrotask(() => {
      input.current?.focus();
      input.current?.select();
    });
  }, [focusRequest]);

  const submit = () => {
    if (query && onSearch) onSearch(query);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    // The Enter that ends an input-method composition chooses a syllable; it is no submit.
    if (event.nativeEvent.isComposing || event.keyCode === 229) return;
    submit();
  };

  return (
    <form
      className="sidebar-search-form"
      role="search"
      aria-label="노트 검색"
      onSubmit={(event) => {
        event.preventDefault();
        submit();
      }}
    >
      {semanticAvailable ? (
        <RadioGroup
          className="sidebar-search-modes"
          aria-label="검색 방식"
          layout="horizontal"
          value={mode}
          onChange={(_, data) => onModeChange(data.value as InterfaceMode)}
        >
          {interfaceModes.map((m) => (
            <Radio key={m.mode} value={m.mode} label={m.label} />
          ))}
        </RadioGroup>
      ) : null}
      <div className="sidebar-search-field">
        <SearchRegular className="sidebar-search-icon" aria-hidden />
        <input
          ref={input}
          className="sidebar-search-input"
          type="search"
          aria-label="노트 검색어"
          placeholder="노트 검색"
          autoComplete="off"
          spellCheck={false}
          value={text}
          onChange={(event) => setText(event.target.value)}
          onKeyDown={onKeyDown}
        />
        <Button type="submit" size="small" appearance="subtle" title="검색" disabled={query === ""}>
          검색
        </Button>
      </div>
    </form>
  );
}

export interface SearchResultsProps {
  view: SearchView;
  onBack: () => void;
  onSelect: (row: ResultRow) => void;
}

export function SearchResults({ view, onBack, onSelect }: SearchResultsProps) {
  const [selected, setSelected] = useState<string | null>(null);
  // A choice belongs to the query it was made in.
  useEffect(() => setSelected(null), [view.query]);

  return (
    <section className="sidebar-search-results" aria-label="노트 검색 결과">
      <div className="sidebar-search-heading">
        <Button size="small" appearance="subtle" icon={<ArrowLeftRegular />} title="폴더로 돌아가기" onClick={onBack}>
          폴더로 돌아가기
        </Button>
        <CutText className="sidebar-search-query" text={view.query} />
        <span className="sidebar-search-count" role="status">
          {view.status}
        </span>
      </div>
      {view.notice ? <p className="sidebar-search-notice">{view.notice}</p> : null}
      {view.error !== null ? (
        <p className="sidebar-search-notice" role="alert">
          {view.error}
        </p>
      ) : null}
      {!view.pending && view.error === null && view.rows.length === 0 ? (
        <div className="sidebar-search-empty">
          <p>검색 결과가 없습니다.</p>
          <p>다른 검색어로 찾아보세요.</p>
        </div>
      ) : (
        <ul className="sidebar-search-list" aria-label="검색된 노트">
          {view.rows.map((row) => (
            <ResultButton
              key={row.documentId + row.path}
              row={row}
              selected={selected === row.path}
              onChoose={(chosen) => {
                setSelected(chosen.path);
                onSelect(chosen);
              }}
            />
          ))}
        </ul>
      )}
    </section>
  );
}

const ResultButton = memo(function ResultButton({
  row,
  selected,
  onChoose,
}: {
  row: ResultRow;
  selected: boolean;
  onChoose: (row: ResultRow) => void;
}) {
  return (
    <li>
    <button
      type="button"
      className={selected ? "sidebar-search-result selected" : "sidebar-search-result"}
      onClick={() => onChoose(row)}
    >
      <span className="sidebar-search-name" title={row.path}>
        {fileName(row.path)}
      </span>
      {badges(row).map((badge) => (
        <span key={badge} className="sidebar-search-changed">
          {badge}
        </span>
      ))}
      {row.excerpt.length > 0 ? (
        <span className="sidebar-search-excerpt">
          {row.excerpt.map((segment, i) => (segment.matched ? <mark key={i}>{segment.text}</mark> : segment.text))}
        </span>
      ) : null}
    </button>
    </li>
  );
});

/** A one-line text that carries its whole value as a tooltip only when it is cut off. */
function CutText({ text, className }: { text: string; className: string }) {
  const ref = useRef<HTMLSpanElement>(null);
  const [cut, setCut] = useState(false);
  useLayoutEffect(() => {
    const element = ref.current;
    if (element) setCut(element.scrollWidth > element.clientWidth);
  }, [text]);
  return (
    <span ref={ref} className={className} title={cut ? text : undefined}>
      {text}
    </span>
  );
}

export interface SearchPanelProps extends SearchFormProps {
  /** The current search, or null while the folder tree is shown. */
  view: SearchView | null;
  onBack: () => void;
  onSelect: (row: ResultRow) => void;
}

/** What the sidebar shows below its tree: the results while a search is shown, and the form. */
export function SearchPanel({ view, onBack, onSelect, ...form }: SearchPanelProps) {
  return (
    <div className="sidebar-search">
      {view ? <SearchResults view={view} onBack={onBack} onSelect={onSelect} /> : null}
      <SearchForm {...form} />
    </div>
  );
}
