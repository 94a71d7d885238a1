// The batch of one "Put": rows for users, groups and group commands. The
// last data row stays open while further calls for the same user arrive, so
// consecutive calls to one user travel as one array. Sealing the batch packs
// and compresses each data row once.
import { pack } from "../pack/packed_form";
import { type FunctionCall, type PackedValue, Record } from "../pack/value";
import { zlibStore } from "../wire/zlib";
import { PortalName } from "./portal_names";

export class PortalBatch {
  private readonly rows_: Record[] = [];
  private openUser_ = ""; // destination of the open data row; "": none open
  private openIsGroup_ = false;

  get rowCount(): number {
    return this.rows_.length;
  }

  addForUser(user: string, call: FunctionCall): void {
    if (this.openIsGroup_ || this.openUser_ === "" || this.openUser_ !== user) {
      this.close();
      this.rows_.push(new Record().set(PortalName.toRow, user).set(PortalName.dataRow, call));
      this.openUser_ = user;
      return;
    }
    const row = this.rows_[this.rows_.length - 1];
    const d = row.get(PortalName.dataRow);
    if (Array.isArray(d)) d.push(call);
    else row.set(PortalName.dataRow, [d, call]);
  }

  addForGroup(group: string, call: FunctionCall): void {
    this.close();
    this.rows_.push(new Record().set(PortalName.groupRow, group).set(PortalName.dataRow, call));
    this.openUser_ = group;
    this.openIsGroup_ = true;
  }

  // A group command row: {kind: group} plus {"user": user} when user is not empty.
  addCommand(kind: string, group: string, user: string): void {
    this.close();
    const row = new Record().set(kind, group);
    if (user !== "") row.set(PortalName.rowUser, user);
    this.rows_.push(row);
  }

  // The rows, each data row's "d" now the zlib stream of its packed call (or array of calls).
  takeRows(): Record[] {
    this.close();
    for (const row of this.rows_) {
      const d: PackedValue = row.get(PortalName.dataRow);
      if (d === null || d instanceof Uint8Array) continue;
      row.set(PortalName.dataRow, zlibStore(pack(d)));
    }
    return this.rows_;
  }

  private close(): void {
    this.openUser_ = "";
    this.openIsGroup_ = false;
  }
}
