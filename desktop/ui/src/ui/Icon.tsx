import type { HTMLAttributes } from 'react';

export interface IconProps extends HTMLAttributes<HTMLSpanElement> {
  src: string;
  size?: number;
}

// Monochrome icons are masks filled with the current text colour.
export function Icon({ src, size = 24, className, style, ...rest }: IconProps) {
  return (
    <span
      aria-hidden="true"
      className={['icon', className].filter(Boolean).join(' ')}
      style={{
        width: size,
        height: size,
        WebkitMaskImage: `url(${src})`,
        maskImage: `url(${src})`,
        ...style,
      }}
      {...rest}
    />
  );
}
