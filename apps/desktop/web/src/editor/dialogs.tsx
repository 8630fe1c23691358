// The link and image dialogs of the rich editor.
import { getMarkRange, type Editor } from "@tiptap/core";
import { useRef, useState, type ReactNode } from "react";
import { isAllowedImageSource, isAllowedLinkTarget } from "../markdown/targets";
import { ImageStoreError, type SessionImageStore } from "./imageStore";

export function DialogFrame(props: { title: string; onCancel: () => void; onApply: () => void; error: string; busy?: boolean; children: ReactNode }) {
  return (
    <div className="dialog-backdrop">
      <div role="dialog" aria-modal="true" aria-label={props.title} className="dialog" onKeyDown={(e) => e.key === "Escape" && props.onCancel()}>
        <h2>{props.title}</h2>
        {props.children}
        {props.error ? (
          <p role="alert" className="dialog-error">
            {props.error}
          </p>
        ) : null}
        <div className="dialog-actions">
          <button type="button" onClick={props.onCancel}>
            취소
          </button>
          <button type="button" className="primary" disabled={props.busy} onClick={props.onApply}>
            적용
          </button>
        </div>
      </div>
    </div>
  );
}

const LINK_ERROR = "웹 주소, 이메일, 상대 문서 경로 또는 #제목 링크를 입력하세요.";

export function LinkDialog({ editor, onClose }: { editor: Editor; onClose: () => void }) {
  const [target] = useState(() => {
    const { state } = editor;
    const linkType = state.schema.marks.link!;
    const range = getMarkRange(state.selection.$from, linkType);
    const href = editor.getAttributes("link").href as string | undefined;
    const { from, to } = range ?? state.selection;
    return { from, to, editing: Boolean(range) || from !== to, href: href ?? "" };
  });
  const [address, setAddress] = useState(target.href);
  const [label, setLabel] = useState("");
  const [error, setError] = useState("");

  const apply = () => {
    if (editor.view.composing) return;
    const href = address.trim();
    if (href && !isAllowedLinkTarget(href)) return setError(LINK_ERROR);
    const chain = editor.chain().focus();
    if (target.from === target.to) {
      if (href) {
        const text = label || href;
        chain.insertContentAt(target.from, { type: "text", text, marks: [{ type: "link", attrs: { href, title: null } }] });
      }
    } else if (href) chain.setTextSelection({ from: target.from, to: target.to }).setLink({ href });
    else chain.setTextSelection({ from: target.from, to: target.to }).unsetLink();
    chain.run();
    onClose();
  };

  return (
    <DialogFrame title={target.editing ? "링크 편집" : "링크 넣기"} onCancel={onClose} onApply={apply} error={error}>
      {!target.editing ? (
        <label>
          표시할 텍스트 (선택)
          <input aria-label="링크 텍스트" placeholder="비우면 주소를 그대로 표시합니다" value={label} onChange={(e) => setLabel(e.target.value)} />
        </label>
      ) : null}
      <label>
        주소
        <input
          aria-label="링크 주소"
          placeholder="https:// 또는 ./다른-문서.md"
          value={address}
          autoFocus
          onChange={(e) => setAddress(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.nativeEvent.isComposing) {
              e.preventDefault();
              apply();
            }
          }}
        />
      </label>
      <p className="hint">{target.editing ? "주소를 비우면 링크를 지웁니다. 링크는 눌러도 바로 열리지 않습니다." : "링크는 눌러도 바로 열리지 않습니다."}</p>
    </DialogFrame>
  );
}

const IMAGE_SOURCE_ERROR = "상대 이미지 경로 또는 http(s) 주소를 입력하세요.";

export function ImageDialog({ editor, store, onClose }: { editor: Editor; store: SessionImageStore | undefined; onClose: () => void }) {
  const selected = editor.isActive("image") ? (editor.getAttributes("image") as { src?: string; alt?: string; title?: string }) : {};
  const [src, setSrc] = useState(selected.src ?? "");
  const [alt, setAlt] = useState(selected.alt ?? "");
  const [title, setTitle] = useState(selected.title ?? "");
  const [error, setError] = useState("");
  const [reading, setReading] = useState(false);
  const chooser = useRef<HTMLInputElement>(null);

  const pick = async (file: File | undefined) => {
    if (!file || reading || editor.view.composing || !store) return;
    setReading(true);
    try {
      const entry = await store.add(file);
      setSrc(entry.path);
      setAlt(file.name);
      setError("");
    } catch (e) {
      setError(e instanceof ImageStoreError && e.message ? e.message : "이미지를 읽지 못했습니다.");
    } finally {
      setReading(false);
      if (chooser.current) chooser.current.value = "";
    }
  };

  const apply = () => {
    if (reading || editor.view.composing) return;
    const source = src.trim();
    if (!isAllowedImageSource(source)) return setError(IMAGE_SOURCE_ERROR);
    editor
      .chain()
      .focus()
      .insertContent({ type: "image", attrs: { src: source, alt: alt || null, title: title || null } })
      .run();
    onClose();
  };

  return (
    <DialogFrame title="이미지 넣기" onCancel={onClose} onApply={apply} error={error} busy={reading}>
      <label>
        파일
        <input
          ref={chooser}
          type="file"
          title="이미지 파일 고르기"
          aria-label="이미지 파일 선택"
          accept="image/png,image/jpeg,image/gif,image/webp"
          onChange={(e) => void pick(e.target.files?.[0])}
        />
      </label>
      <p className="hint">고른 이미지는 문서를 저장할 때 assets 폴더에 함께 저장됩니다.</p>
      {reading ? <p role="status">이미지 불러오는 중…</p> : null}
      <label>
        경로
        <input aria-label="이미지 경로" placeholder="assets/image.png" value={src} onChange={(e) => setSrc(e.target.value)} />
      </label>
      <p className="hint">웹 주소의 이미지는 자동으로 불러오지 않습니다.</p>
      <label>
        설명
        <input aria-label="이미지 설명" placeholder="이미지를 볼 수 없을 때 대신 읽히는 글" value={alt} onChange={(e) => setAlt(e.target.value)} />
      </label>
      <label>
        제목 (선택)
        <input aria-label="이미지 제목" placeholder="마우스를 올리면 보이는 글" value={title} onChange={(e) => setTitle(e.target.value)} />
      </label>
    </DialogFrame>
  );
}
