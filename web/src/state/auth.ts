// The account panel's own state: a sign-in or sign-out under way, the last failure and the notice of a sign-out the
// page made by itself. Who is signed in is the page's store's (nativeState.ts).
import type { GoogleLoginResult } from "../bridge";
import { failed, type Failed } from "./failureText";

export interface AuthState {
  signingIn: boolean;
  signingOut: boolean;
  error: Failed | null; // the last failure
  notice: string | null; // why the page signed the user out by itself
}

export const initialAuth: AuthState = { signingIn: false, signingOut: false, error: null, notice: null };

export const FORCED_SIGN_OUT_NOTICE = "Your session has expired. Please sign in again.";

export type AuthAction =
  | { type: "loginStarted" }
  | { type: "loginAnswered"; result: GoogleLoginResult }
  | { type: "loginFailed"; error: string } // the command itself failed
  | { type: "loginSucceededEvent" }
  | { type: "loginErrorEvent"; message: string }
  | { type: "logoutStarted"; forced: boolean }
  | { type: "logoutDone"; forced: boolean }
  | { type: "logoutFailed"; error: string }
  | { type: "errorDismissed" };

export function authReducer(state: AuthState, action: AuthAction): AuthState {
  switch (action.type) {
    case "loginStarted":
      return { ...state, signingIn: true, error: null, notice: null };
    case "loginAnswered":
      if (action.result.success && action.result.user) return { ...state, signingIn: false, error: null };
      return { ...state, signingIn: false, error: failed("Sign-in failed", action.result.error ?? "no reason given") };
    case "loginFailed":
      return { ...state, signingIn: false, error: failed("Sign-in failed", action.error) };
    case "loginSucceededEvent":
      return { ...state, error: null, notice: null };
    case "loginErrorEvent":
      return { ...state, error: failed("Sign-in failed", action.message) };
    case "logoutStarted":
      return { ...state, signingOut: true, error: null, notice: action.forced ? FORCED_SIGN_OUT_NOTICE : state.notice };
    case "logoutDone":
      return { ...state, signingOut: false, notice: action.forced ? FORCED_SIGN_OUT_NOTICE : null };
    case "logoutFailed":
      return { ...state, signingOut: false, error: failed("Sign-out failed", action.error) };
    case "errorDismissed":
      return { ...state, error: null };
  }
}
