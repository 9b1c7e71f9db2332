// Keeps polls of one state from overlapping and drops answers that an action outdated.
// Each action advances the generation: a poll begun before it no longer blocks new polls,
// and its answer is discarded when it lands.
export class PollGate {
  private generation = 0;
  private pending: number | null = null;

  /** A ticket for a new poll, or null while a poll of the current generation is pending. */
  begin(): number | null {
    if (this.pending === this.generation) return null;
    this.pending = this.generation;
    return this.generation;
  }

  end(ticket: number): void {
    if (this.pending === ticket) this.pending = null;
  }

  /** Whether an answer of this ticket is still current. */
  isCurrent(ticket: number): boolean {
    return ticket === this.generation;
  }

  advance(): void {
    this.generation += 1;
  }
}
