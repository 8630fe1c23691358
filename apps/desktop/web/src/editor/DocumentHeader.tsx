// The note's place in the vault and, when it has front matter, a read-only view of it.
import { useEffect, useRef, useState } from "react";

const TOOLTIP_DELAY_MS = 250;

export function DocumentHeader({ documentPath, frontMatter }: { documentPath: string; frontMatter?: string }) {
  const pathRef = useRef<HTMLSpanElement>(null);
  const [cut, setCut] = useState(false);
  const [showMeta, setShowMeta] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    const el = pathRef.current;
    if (el) setCut(el.scrollWidth > el.clientWidth);
  }, [documentPath]);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const show = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setShowMeta(true), TOOLTIP_DELAY_MS);
  };
  const hide = () => {
    if (timer.current) clearTimeout(timer.current);
    setShowMeta(false);
  };
  return (
    <div className="document-header">
      <span ref={pathRef} className="document-path" title={cut ? documentPath : undefined}>
        {documentPath}
      </span>
      {frontMatter ? (
        <span className="document-metadata" onMouseEnter={show} onMouseLeave={hide} onFocus={show} onBlur={hide}>
          <button type="button" aria-label="문서 메타데이터">
            문서 메타데이터
          </button>
          {showMeta ? (
            <div role="tooltip" className="document-metadata-tooltip">
              <pre>{frontMatter}</pre>
            </div>
          ) : null}
        </span>
      ) : null}
    </div>
  );
}
