// The overlay and card every dialog sits in: a click on the overlay outside the card dismisses
// it, as the dialog's cancel button would.
import type { ReactNode } from "react";

export function Modal({
  onDismiss,
  overlayClass,
  cardClass,
  children,
}: {
  onDismiss: () => void;
  /** Extra classes after modal-overlay, e.g. a prompt above another dialog. */
  overlayClass?: string;
  /** Extra classes after modal-card. */
  cardClass?: string;
  children: ReactNode;
}) {
  return (
    <div
      className={overlayClass ? `modal-overlay ${overlayClass}` : "modal-overlay"}
      onClick={(e) => {
        if (e.target === e.currentTarget) onDismiss();
      }}
    >
      <div className={cardClass ? `modal-card ${cardClass}` : "modal-card"} role="dialog">
        {children}
      </div>
    </div>
  );
}
