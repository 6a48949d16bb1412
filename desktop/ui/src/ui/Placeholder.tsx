import type { HTMLAttributes } from 'react';

export function Placeholder({ className, ...rest }: HTMLAttributes<HTMLSpanElement>) {
  return <span aria-hidden="true" className={['placeholder-bar', className].filter(Boolean).join(' ')} {...rest} />;
}
