import { forwardRef, type ButtonHTMLAttributes } from 'react';

// "plain" brings no look of its own: the class names given make the whole look.
export type ButtonVariant = 'primary' | 'secondary' | 'tertiary' | 'link' | 'danger' | 'icon' | 'plain';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  fullWidth?: boolean;
}

const VARIANT_CLASS: Record<ButtonVariant, string> = {
  primary: 'btn btn-primary',
  secondary: 'btn btn-secondary',
  tertiary: 'btn btn-tertiary',
  link: 'btn-link',
  danger: 'btn btn-danger',
  icon: 'btn btn-secondary btn-icon',
  plain: '',
};

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = 'secondary', fullWidth, className, type = 'button', ...rest },
  ref,
) {
  const classes = [VARIANT_CLASS[variant], fullWidth ? 'btn-full' : '', className].filter(Boolean).join(' ');
  return <button ref={ref} type={type} className={classes || undefined} {...rest} />;
});
