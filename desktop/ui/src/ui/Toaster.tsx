import { Toaster as SonnerToaster } from 'sonner';

export function Toaster() {
  return (
    <SonnerToaster
      position="bottom-center"
      theme="dark"
      visibleToasts={3}
      duration={4000}
      closeButton
      expand
      toastOptions={{
        unstyled: true,
        closeButtonAriaLabel: 'Close',
        classNames: {
          toast: 'toast',
          title: 'toast-title',
          description: 'toast-description',
          actionButton: 'toast-action',
          cancelButton: 'toast-action',
          closeButton: 'toast-close',
          success: 'toast-success',
          error: 'toast-error',
          info: 'toast-info',
          warning: 'toast-warning',
          loading: 'toast-loading',
          icon: 'toast-icon',
        },
      }}
      icons={{
        success: <img src="/icons/success.svg" alt="" width={24} height={24} />,
        error: <img src="/icons/error.svg" alt="" width={24} height={24} />,
        info: <img src="/icons/info.svg" alt="" width={24} height={24} />,
        warning: <img src="/icons/info.svg" alt="" width={24} height={24} className="toast-icon-warning" />,
        close: <img src="/icons/toast_close.svg" alt="" width={24} height={24} />,
      }}
    />
  );
}
