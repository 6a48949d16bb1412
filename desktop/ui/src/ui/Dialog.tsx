import * as RadixDialog from '@radix-ui/react-dialog';
import { useEffect, type ReactNode } from 'react';
import { dialogOpened } from './openDialogs';
import { Icon } from './Icon';

export interface DialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  // A small line above the title, such as a step label.
  eyebrow?: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  showClose?: boolean;
  // Dialogs that must be finished cannot be dismissed by Escape or a click outside.
  dismissible?: boolean;
  moveFocusOnOpen?: boolean;
  testId?: string;
}

export function Dialog({
  open,
  onOpenChange,
  title,
  eyebrow,
  description,
  children,
  footer,
  showClose = true,
  dismissible = true,
  moveFocusOnOpen = true,
  testId,
}: DialogProps) {
  useEffect(() => (open ? dialogOpened() : undefined), [open]);
  return (
    <RadixDialog.Root open={open} onOpenChange={onOpenChange}>
      <RadixDialog.Portal>
        <RadixDialog.Overlay className="dialog-overlay" />
        <RadixDialog.Content
          className="dialog-content"
          data-testid={testId}
          onEscapeKeyDown={(event) => {
            if (!dismissible) event.preventDefault();
          }}
          onPointerDownOutside={(event) => {
            if (!dismissible) event.preventDefault();
          }}
          onInteractOutside={(event) => {
            if (!dismissible) event.preventDefault();
          }}
          onOpenAutoFocus={(event) => {
            if (!moveFocusOnOpen) event.preventDefault();
          }}
        >
          <div className="dialog-header">
            {eyebrow ? <div className="dialog-step">{eyebrow}</div> : null}
            <RadixDialog.Title className="dialog-title">{title}</RadixDialog.Title>
            {description ? (
              <RadixDialog.Description className="dialog-description">{description}</RadixDialog.Description>
            ) : (
              <RadixDialog.Description className="visually-hidden">{title}</RadixDialog.Description>
            )}
          </div>
          {children ? <div className="dialog-body">{children}</div> : null}
          {footer ? <div className="dialog-footer">{footer}</div> : null}
          {showClose ? (
            <RadixDialog.Close className="dialog-close" aria-label="Close">
              <Icon src="/icons/modal_close.svg" size={24} />
            </RadixDialog.Close>
          ) : null}
        </RadixDialog.Content>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}
