// The overlay and card every dialog sits in: a click on the overlay outside the card dismisses
// it, as the dialog's cancel button would. Only a press that began on the overlay counts: a text
// selection started in the card and released outside it is not a click on the overlay.
import { useRef, type ReactNode } from "react";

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
  const pressedOnOverlay = useRef(false);
  return (
    <div
      className={overlayClass ? `modal-overlay ${overlayClass}` : "modal-overlay"}
      onMouseDown={(e) => {
        pressedOnOverlay.current = e.target === e.currentTarget;
      }}
      onClick={(e) => {
        const began = pressedOnOverlay.current;
        pressedOnOverlay.current = false;
        if (began && e.target === e.currentTarget) onDismiss();
      }}
    >
      <div className={cardClass ? `modal-card ${cardClass}` : "modal-card"} role="dialog">
        {children}
      </div>
    </div>
  );
}
