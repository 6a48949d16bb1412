import type { HTMLAttributes, ReactNode } from 'react';

export type AlertKind = 'error' | 'success' | 'info';

const ICONS: Record<AlertKind, string> = {
  error: '/icons/error.svg',
  success: '/icons/success.svg',
  info: '/icons/info.svg',
};

export interface AlertProps extends Omit<HTMLAttributes<HTMLDivElement>, 'title'> {
  kind: AlertKind;
  title?: ReactNode;
  description?: ReactNode;
}

export function Alert({ kind, title, description, children, className, ...rest }: AlertProps) {
  return (
    <div
      role={kind === 'error' ? 'alert' : 'status'}
      className={['alert', `alert-${kind}`, className].filter(Boolean).join(' ')}
      {...rest}
    >
      <img src={ICONS[kind]} alt="" width={24} height={24} className="alert-icon" />
      <div className="alert-body">
        {title ? <div className="alert-title">{title}</div> : null}
        {description ? <div className="alert-description">{description}</div> : null}
        {children}
      </div>
    </div>
  );
}
