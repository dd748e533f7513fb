// The client's pictures, drawn inline so the page needs no further request.
import type { ReactNode } from "react";

interface SvgProps {
  size?: number;
  className?: string;
  children: ReactNode;
  fill?: string;
}

function Svg({ size = 16, className, children, fill = "none" }: SvgProps) {
  return (
    <svg
      className={className}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill={fill}
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

export interface IconProps {
  size?: number;
  className?: string;
}

const make = (paths: ReactNode, fill?: string) =>
  function Icon({ size, className }: IconProps) {
    return (
      <Svg size={size} className={className} fill={fill}>
        {paths}
      </Svg>
    );
  };

export const FolderIcon = make(
  <path d="M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h8.5A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z" />,
);
export const FileIcon = make(
  <>
    <path d="M6 3h8l4 4v14H6z" />
    <path d="M14 3v4h4" />
  </>,
);
export const HomeIcon = make(
  <>
    <path d="M3 11 12 4l9 7" />
    <path d="M5 10v10h14V10" />
  </>,
);
export const StartIcon = make(<path d="M5 5v14M19 6l-7 6 7 6M13 6l-7 6 7 6" />);
export const PlusIcon = make(<path d="M12 5v14M5 12h14" />);
export const UpIcon = make(<path d="M12 19V5M5 12l7-7 7 7" />);
export const BackIcon = make(<path d="M19 12H5M12 5l-7 7 7 7" />);
export const ForwardIcon = make(<path d="M5 12h14M12 5l7 7-7 7" />);
export const RefreshIcon = make(
  <>
    <path d="M20 11a8 8 0 1 0-2.3 5.7" />
    <path d="M20 4v7h-7" />
  </>,
);
export const NewFolderIcon = make(
  <>
    <path d="M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h8.5A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z" />
    <path d="M12 10v6M9 13h6" />
  </>,
);
export const RenameIcon = make(
  <>
    <path d="M4 20h4L19 9l-4-4L4 16z" />
    <path d="M13 7l4 4" />
  </>,
);
export const TrashIcon = make(
  <>
    <path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13" />
  </>,
);
export const ProcessesIcon = make(
  <>
    <path d="M4 6h16M4 12h10M4 18h6" />
  </>,
);
export const TerminalIcon = make(
  <>
    <rect x="3" y="4" width="18" height="16" rx="2" />
    <path d="M7 9l3 3-3 3M13 15h4" />
  </>,
);
export const ExpandIcon = make(<path d="M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5" />);
export const CollapseIcon = make(<path d="M9 4v5H4M15 4v5h5M9 20v-5H4M15 20v-5h5" />);
export const ListViewIcon = make(<path d="M8 6h12M8 12h12M8 18h12M4 6h.01M4 12h.01M4 18h.01" />);
export const GridViewIcon = make(
  <>
    <rect x="4" y="4" width="6" height="6" />
    <rect x="14" y="4" width="6" height="6" />
    <rect x="4" y="14" width="6" height="6" />
    <rect x="14" y="14" width="6" height="6" />
  </>,
);
export const TilesViewIcon = make(
  <>
    <rect x="3" y="4" width="7" height="6" />
    <path d="M13 6h8M13 9h5" />
    <rect x="3" y="14" width="7" height="6" />
    <path d="M13 16h8M13 19h5" />
  </>,
);
export const StarIcon = make(
  <path d="M12 3l2.8 5.7 6.2.9-4.5 4.4 1 6.2L12 17.3 6.5 20.2l1-6.2L3 9.6l6.2-.9z" />,
);
export const StarFilledIcon = make(
  <path d="M12 3l2.8 5.7 6.2.9-4.5 4.4 1 6.2L12 17.3 6.5 20.2l1-6.2L3 9.6l6.2-.9z" />,
  "currentColor",
);
export const SettingsIcon = make(
  <>
    <circle cx="12" cy="12" r="3" />
    <path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1" />
  </>,
);
export const SunIcon = make(
  <>
    <circle cx="12" cy="12" r="4" />
    <path d="M12 2v2M12 20v2M2 12h2M20 12h2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4" />
  </>,
);
export const MoonIcon = make(<path d="M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z" />);
export const ConnectionsIcon = make(
  <>
    <circle cx="6" cy="12" r="3" />
    <circle cx="18" cy="6" r="3" />
    <circle cx="18" cy="18" r="3" />
    <path d="M8.6 10.7l6.8-3.4M8.6 13.3l6.8 3.4" />
  </>,
);
export const StatusIcon = make(<circle cx="12" cy="12" r="5" />, "currentColor");
export const LogoIcon = make(
  <>
    <rect x="3" y="4" width="8" height="16" rx="1.5" />
    <rect x="13" y="4" width="8" height="16" rx="1.5" />
  </>,
);

const SsdIcon = make(
  <>
    <rect x="3" y="6" width="18" height="12" rx="2" />
    <path d="M7 14h.01M11 14h6" />
  </>,
);
const AtHomeIcon = make(
  <>
    <path d="M3 11 12 4l9 7" />
    <path d="M5 10v10h14V10" />
    <circle cx="12" cy="15" r="2" />
  </>,
);
const FtpIcon = make(
  <>
    <rect x="3" y="4" width="18" height="7" rx="1.5" />
    <rect x="3" y="13" width="18" height="7" rx="1.5" />
    <path d="M7 7.5h.01M7 16.5h.01" />
  </>,
);
const NetDriveIcon = make(
  <>
    <path d="M7 17a4 4 0 0 1-.5-8A6 6 0 0 1 18 8a4.5 4.5 0 0 1 0 9z" />
  </>,
);
const ConnectIcon = make(
  <>
    <path d="M9 15l6-6" />
    <path d="M11 6l1-1a4 4 0 0 1 6 6l-1 1M13 18l-1 1a4 4 0 0 1-6-6l1-1" />
  </>,
);

const kDriveIcons: Record<string, (p: IconProps) => ReactNode> = {
  "ssd.svg": SsdIcon,
  "home.svg": HomeIcon,
  "at-home.svg": AtHomeIcon,
  "ftp.svg": FtpIcon,
  "netdrive.svg": NetDriveIcon,
  "connect.svg": ConnectIcon,
  "folder.svg": FolderIcon,
};

// The picture a drive's icon names; any other name, or none, is the folder.
export function DriveIcon({ icon, ...rest }: IconProps & { icon: string | null | undefined }) {
  const Icon =
    (icon && Object.hasOwn(kDriveIcons, icon) ? kDriveIcons[icon] : undefined) ?? FolderIcon;
  return (
    <span
      className="drive-pic"
      data-icon={icon && Object.hasOwn(kDriveIcons, icon) ? icon : "folder.svg"}
    >
      <Icon {...rest} />
    </span>
  );
}
export const CloseIcon = make(<path d="M6 6l12 12M18 6L6 18" />);
