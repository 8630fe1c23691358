// The search and index records as the desktop program sends them.
import type { SearchMode } from "../api/commands";

export interface ExcerptSegment {
  text: string;
  matched: boolean;
}

export interface EvidenceRef {
  headingPath: string[];
  lineStart: number;
  lineEnd: number;
  excerpt: string;
  segments: ExcerptSegment[];
}

export interface SearchHit {
  documentId: string;
  relativePath: string;
  title: string;
  evidence: EvidenceRef[];
  matchKinds: string[];
  sourceState: string;
}

export interface SearchResponse {
  hits: SearchHit[];
  requestedMode: SearchMode;
  effectiveMode: SearchMode;
  indexState: string;
  semanticState: string;
  semanticFallback: unknown;
  warnings: string[];
}

export interface SkippedFile {
  path: string;
  reason: string;
}

export interface IndexStatus {
  indexedDocuments: number;
  skipped: SkippedFile[];
  lastReconciledAt?: number | null;
  keywordState: string;
  embeddedChunks?: number;
  totalChunks?: number;
  lastEmbeddedAt?: number | null;
}

export interface IndexOverview {
  markdownFiles: number;
  status: IndexStatus;
}

export interface ReconcileProgress {
  phase: string;
  checked: number;
  total: number;
}

export interface ReconcileReport {
  scanned: number;
  indexed: number;
  unchanged: number;
  removed: number;
  complete: boolean;
  verified: number;
  full: boolean;
  status: IndexStatus;
}

export interface EmbedReport {
  embedded: number;
  remaining: number;
  complete: boolean;
}

export interface ModelStatus {
  name: string;
  generation: string;
  license: string;
  installed: boolean;
  downloadBytes: number;
}
