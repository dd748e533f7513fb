// The list of running operations under the panel's operations button, polled while it is open.
import { useEffect, useState } from "react";

import { useApi } from "../api/context";
import type { ApiOperation } from "../api/types";
import { t } from "../i18n/messages";
import { formatSize } from "./format";

const kPollMs = 500;
const ignore = () => {};

// How full the bar is, from 0 to 1: bytes when known, else files, else full.
export function operationProgress(op: ApiOperation): number {
  let ratio = 1;
  if (op.total_bytes > 0) ratio = op.done_bytes / op.total_bytes;
  else if (op.total_files > 0) ratio = op.done_files / op.total_files;
  return Math.min(Math.max(ratio, 0), 1);
}

export function operationLine(op: ApiOperation): string {
  let line =
    op.total_bytes > 0
      ? `${formatSize(op.done_bytes)} / ${formatSize(op.total_bytes)}`
      : `${op.done_files} / ${op.total_files} files`;
  if (op.speed_bps > 0) line += ` ${formatSize(op.speed_bps)}/s`;
  return line;
}

export function OperationsPopover() {
  const api = useApi();
  const [ops, setOps] = useState<ApiOperation[]>([]);

  useEffect(() => {
    let live = true;
    const poll = () => {
      api
        .getOperations()
        .then((list) => {
          if (live) setOps(list);
        })
        .catch(ignore);
    };
    poll();
    const timer = setInterval(poll, kPollMs);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [api]);

  return (
    <div className="dropdown-menu proc-popover">
      {ops.length === 0 ? (
        <div className="proc-empty">{t("webhelm.no_active_operations")}</div>
      ) : (
        ops.map((op) => (
          <div key={op.id} className="proc-item">
            <div className="proc-head">
              <span className="proc-kind">{op.kind === "move" ? "Moving" : "Copying"}</span>
              <span className="proc-file" title={op.current_file}>
                {op.current_file === "" ? "…" : op.current_file}
              </span>
              <span
                className="proc-cancel"
                title={t("webhelm.cancel_this_operation")}
                onClick={() => {
                  api.cancelOperation(op.id).catch(ignore);
                }}
              >
                ✕
              </span>
            </div>
            <div className="proc-bar">
              <div className="proc-bar-fill" style={{ width: `${operationProgress(op) * 100}%` }} />
            </div>
            <div className="proc-line">{operationLine(op)}</div>
          </div>
        ))
      )}
    </div>
  );
}
