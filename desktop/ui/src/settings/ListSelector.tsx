import * as Select from '@radix-ui/react-select';
import { useId, useState } from 'react';
import type { SelectOption } from '../api/types';
import { Icon } from '../ui/Icon';

export const EMPTY_SELECT_VALUE = '__tolkaris_empty_select_value__';

const toControl = (value: string) => (value === '' ? EMPTY_SELECT_VALUE : value);
const fromControl = (value: string) => (value === EMPTY_SELECT_VALUE ? '' : value);

export function selectorLabel(label: string): string {
  return label.trim().endsWith(':') ? label : `${label}:`;
}

export interface ListSelectorProps {
  label: string;
  value: string | null | undefined;
  options: SelectOption[];
  onChange: (value: string) => void;
  disabled?: boolean;
  testId?: string;
}

export function ListSelector({ label, value, options, onChange, disabled, testId }: ListSelectorProps) {
  const [open, setOpen] = useState(false);
  const labelId = useId();
  const controlValue = value === null || value === undefined ? undefined : toControl(value);
  return (
    <div className="field list-selector" data-testid={testId}>
      <span id={labelId} className="field-label">
        {selectorLabel(label)}
      </span>
      <Select.Root
        value={controlValue}
        onValueChange={(next) => onChange(fromControl(next))}
        open={open}
        onOpenChange={setOpen}
        disabled={disabled}
      >
        <Select.Trigger className="select-trigger" aria-labelledby={labelId}>
          <Select.Value placeholder="Select" />
          <Select.Icon asChild>
            <Icon src={open ? '/icons/dropdown-collapse.svg' : '/icons/dropdown-expand.svg'} size={20} />
          </Select.Icon>
        </Select.Trigger>
        <Select.Portal>
          <Select.Content className="select-content" position="popper" sideOffset={6}>
            <Select.Viewport className="select-viewport">
              {options.map((option) => (
                <Select.Item
                  key={toControl(option.value)}
                  value={toControl(option.value)}
                  disabled={option.disabled}
                  className="select-item"
                >
                  <Select.ItemText>{option.label}</Select.ItemText>
                  <Select.ItemIndicator className="select-check">✓</Select.ItemIndicator>
                </Select.Item>
              ))}
            </Select.Viewport>
          </Select.Content>
        </Select.Portal>
      </Select.Root>
    </div>
  );
}
