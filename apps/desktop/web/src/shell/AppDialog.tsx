// The frame every dialog of the interface uses. Dialogs are modal; only a dialog that
// passes onDismiss can be left by Escape or a click outside.
import { useEffect, type ReactNode } from "react";
import { Dialog, DialogActions, DialogBody, DialogContent, DialogSurface, DialogTitle } from "@fluentui/react-components";

export interface AppDialogProps {
  title: ReactNode;
  children?: ReactNode;
  actions?: ReactNode;
  error?: string;
  onDismiss?: () => void;
}

// The modal's focus trap hides the rest of the page with aria-hidden and does not take it
// back when the dialog is unmounted rather than closed; the last dialog to go does it.
function releaseHiddenPage(): void {
  setTimeout(() => {
    if (document.querySelector('[role="dialog"], [role="alertdialog"]')) return;
    for (const element of Array.from(document.body.children)) {
      if (element.getAttribute("aria-hidden") === "true") element.removeAttribute("aria-hidden");
    }
  }, 0);
}

export function AppDialog({ title, children, actions, error, onDismiss }: AppDialogProps) {
  useEffect(() => releaseHiddenPage, []);
  return (
    <Dialog
      open
      modalType={onDismiss ? "modal" : "alert"}
      onOpenChange={(_event, data) => {
        if (!data.open) onDismiss?.();
      }}
    >
      <DialogSurface className="app-dialog">
        <DialogBody>
          <DialogTitle className="app-dialog-title">{title}</DialogTitle>
          <DialogContent className="app-dialog-content">
            {children}
            {error ? (
              <p role="alert" className="app-dialog-error">
                {error}
              </p>
            ) : null}
          </DialogContent>
          {actions ? <DialogActions className="app-dialog-actions">{actions}</DialogActions> : null}
        </DialogBody>
      </DialogSurface>
    </Dialog>
  );
}

export function DialogText({ children }: { children: ReactNode }) {
  return <p className="app-dialog-text">{children}</p>;
}

export function DialogFact({ label, children }: { label: ReactNode; children: ReactNode }) {
  return (
    <div className="app-dialog-fact-row">
      <span className="app-dialog-label">{label}</span>
      <span className="app-dialog-fact">{children}</span>
    </div>
  );
}

export function DialogField({ label, hint, children }: { label: ReactNode; hint?: ReactNode; children: ReactNode }) {
  return (
    <div className="app-dialog-field">
      <span className="app-dialog-label" aria-hidden="true">
        {label}
      </span>
      {children}
      {hint ? <span className="app-dialog-hint">{hint}</span> : null}
    </div>
  );
}
