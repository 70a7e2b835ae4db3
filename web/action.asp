<!-- #include file="_common.inc" -->
<%
RequireLogin
Dim folderName, folder, msgs, ids, i, id, target, op
folderName = Request.Form("folder")
Set folder = CurrentUser.Folders.GetFolder(folderName)
If folder Is Nothing Then Response.Redirect "mailbox.asp?folder=Inbox"
folderName = folder.Name
Set msgs = folder.Messages
op = Request.Form("op")
target = Request.Form("target")
If Not IsPost() Then Response.Redirect "mailbox.asp?folder=" & U(folderName)
If Request.Form("id") <> "" Then
  ids = Split(Request.Form("id"), ", ")
  For i = 0 To UBound(ids)
    id = Trim(ids(i))
    If op = "delete" Then
      ' Deleting moves to the trash; in the trash it removes the message.
      If LCase(folderName) = "trash" Then
        msgs.Delete id
      Else
        msgs.Move id, "Trash"
      End If
    ElseIf op = "move" And target <> "" And LCase(target) <> LCase(folderName) Then
      msgs.Move id, target
    End If
  Next
End If
Response.Redirect "mailbox.asp?folder=" & U(folderName)
%>
