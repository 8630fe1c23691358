// An image shows the picked or loaded file from the session's store; anything
// else (a web address included) shows a card and is never fetched.
import { NodeViewWrapper, type ReactNodeViewProps } from "@tiptap/react";
import { useSyncExternalStore } from "react";
import type { SessionImageStore } from "./imageStore";

const noStore = { subscribe: () => () => {}, snapshot: () => 0 };

export function ImageView({ node, extension }: ReactNodeViewProps) {
  const store = (extension.storage as { imageStore?: SessionImageStore }).imageStore;
  useSyncExternalStore(store?.subscribe ?? noStore.subscribe, store?.snapshot ?? noStore.snapshot);
  const src = (node.attrs.src as string | null) ?? "";
  const alt = (node.attrs.alt as string | null) ?? "";
  const title = (node.attrs.title as string | null) ?? "";
  const entry = src ? store?.get(src) : undefined;
  if (entry) {
    return (
      <NodeViewWrapper as="span" className="image-reference image-preview" contentEditable={false}>
        <img src={entry.url} alt={alt} title={title || undefined} draggable={false} />
        <span className="image-caption">{alt || entry.name}</span>
      </NodeViewWrapper>
    );
  }
  return (
    <NodeViewWrapper as="span" className="image-reference" contentEditable={false} data-drag-handle="">
      <span className="image-reference-label">이미지 · {alt || "설명 없음"}</span>
      <span className="image-reference-path">{src}</span>
      {title ? <span className="image-reference-title">{title}</span> : null}
      <span className="image-reference-note">파일 불러오기 실패</span>
    </NodeViewWrapper>
  );
}
